// The effect as klor-fx drives it: the plug-in module loaded through the
// reference host, exactly as any host loads it, and instances that run
// blocks with the tool's gain and dry/wet mix around them: the effect
// chain's (effect_chain/), so klor-fx and the LV2 plug-ins compute them alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fx_status.h"
#include "klor_host.h"

namespace klorfx {

class AntialiasPath;
class EffectRunner;

// How a runner is made. The defaults are the module's own effect: no gain,
// no oversampling, no latency.
struct RunnerSettings {
    float level = 0.5f;
    uint16_t mask = 0xFFFF;
    float gain = 1.0f;        // linear, on the effect's output before the mix
    float mix = 1.0f;         // a preset's mix; the run passes it to process()
    bool antialias = false;   // the curve oversampled 4x; adds latencyFrames()
    unsigned oversample = 1;  // the factor (2, 4, 8, 16), above `antialias`; 1 = off
    int channels = 0;         // with antialias: the stream's channel count
    unsigned maxFrames = 0;   // with antialias: the most frames per call
    // stream() hands back the input frames with the output's (AlignedFrames::in).
    // false: it does not (`in` null), and an anti-aliased runner at mix 1
    // whose mask covers every channel keeps no delayed copy of the input.
    bool alignedInput = true;
};

// The factor a runner oversamples by: `oversample` when above 1, else 4
// with `antialias`, else 1 (plain).
unsigned oversamplingFactor(const RunnerSettings& settings);

// The settings of the preset `name` (effect_chain/presets.h: its name or
// label, any case) over `settings`: level, gain, mix and factor; the mask,
// channels and block size stay. kExitUsage, naming the presets, if unknown.
Status presetSettings(const std::string& name, RunnerSettings* settings);

// 10^(dB / 20), rounded once to float; 0 dB is exactly 1.
float gainFromDecibels(float decibels);

class EffectModule {
public:
    // Loads the module at `path`; failures carry kExitPlugin. With
    // `defaultPath` the message suggests --plugin.
    static Status load(const std::string& path, bool defaultPath, std::unique_ptr<EffectModule>* out);

    // A new instance at `level` with channel mask `mask`; kExitPlugin when
    // the create callback fails. Runners must not outlive their module.
    Status makeRunner(float level, uint16_t mask, std::unique_ptr<EffectRunner>* out);
    Status makeRunner(const RunnerSettings& settings, std::unique_ptr<EffectRunner>* out);

    const std::string& path() const { return plugin_->path(); }

private:
    std::unique_ptr<klor::host::Plugin> plugin_;
};

// Frames of input and output that belong together: out frame i is what
// the runner made of in frame i. Valid until the runner's next call; with
// frames == 0 the pointers may be null, and `in` is null for a runner made
// without RunnerSettings::alignedInput.
struct AlignedFrames {
    const float* in = nullptr;
    const float* out = nullptr;
    size_t frames = 0;
};

class EffectRunner {
public:
    ~EffectRunner();

    // out = (1 - mix) * in + mix * (gain * effect(in)), sample by sample,
    // with the ends exact: mix 0 copies `in` bit for bit (the effect does
    // not run); mix 1 at gain 1 is the effect's own output bit for bit, and
    // at gain 1 no multiply by the gain is made at all. `in` and `out` may
    // be the same buffer. With antialias, `channels` must be the runner's
    // and the output (dry part included) is latencyFrames() late.
    // kExitFailure when the read callback refuses a block.
    Status process(const float* in, float* out, unsigned frames, int channels, float mix);

    // A stream with the latency taken out: process(), then *aligned gets
    // the output frames that are ready and the input frames they belong
    // to. The first latencyFrames() output frames of the stream are
    // dropped; drain() after the last block hands out the rest, so the
    // output is exactly as long as the input and aligned with it. Without
    // latency, aligned is `in`, `out`, `frames` (keep them apart to read
    // the input back through it).
    Status stream(const float* in, float* out, unsigned frames, int channels, float mix,
                  AlignedFrames* aligned);
    // Runs latencyFrames() frames of silence through and hands out what
    // the stream still held back; nothing without latency or a second time.
    Status drain(int channels, float mix, AlignedFrames* aligned);

    // 0 unless anti-aliased.
    unsigned latencyFrames() const;

    // Whether stream() hands back frames of its `in` itself (a plain runner
    // made with alignedInput): a caller reading them must then keep `in` and
    // `out` apart. Otherwise they may be one buffer.
    bool handsBackInput() const { return alignedInput_ && !antialias_; }

    // Sets parameter 0; kExitPlugin when refused.
    Status setLevel(float level);

private:
    friend class EffectModule;
    explicit EffectRunner(std::unique_ptr<klor::host::Instance> instance);

    Status processAntialiased(const float* in, float* out, unsigned frames, int channels, float mix);
    // Whether this call needs the input delayed like the output.
    bool delaysInput(float mix) const { return alignedInput_ || !(mix >= 1.0f) || !shapesEveryChannel_; }
    const float* alignedIn(size_t at) const { return alignedInput_ ? delayedIn_.data() + at : nullptr; }

    std::unique_ptr<klor::host::Instance> instance_;
    std::unique_ptr<AntialiasPath> antialias_;
    float gain_ = 1.0f;
    std::vector<float> wet_;  // plain, mix below 1: the effect's output
    // Anti-aliased only: the input as late as the output, and the stream's
    // latency bookkeeping.
    std::vector<float> delayedIn_;
    std::vector<float> silence_, tail_;
    bool alignedInput_ = true;
    bool shapesEveryChannel_ = false;  // the mask selects every channel of the stream
    size_t toDrop_ = 0;
    bool drained_ = false;
};

}  // namespace klorfx
