// The plug-in behind every plug-in face (LV2 today, others later): the
// ports a host connects, the KLOR effect it drives, and the comforts around
// it (level ramp, output gain and mix glides, bypass crossfade, the
// anti-aliased mode and its factor), with no plug-in API in sight. A face
// maps its port indices onto connect*() and calls activate() and run().
//
// Signal path of one frame of channel c:
//
//   in[c] --plain delay D (0 unless the mode switches)--> effect --+
//         \--oversampled effect, L late--------------------------+-- a --> wet
//   in[c] --plain delay D-------------------------------------------+
//         \--delay L-------------------------------------------------+-- a --> dry
//   mixed = mixFrame(dry, wet, gain, mix)
//   out[c] = e * crossfade(dry, mixed, g)     g: bypass, e: factor change
//
// Route of one run(), decided once from the state at its start:
//
//   ramp/glide/fade/switch   buffers            route
//   ----------------------   ----------------   ------------------------------
//   at rest (level may ramp) any but partly     steady: constant gains, each
//                                               channel from the host's buffers
//                                               in the plan's order, inputs set
//                                               aside only where the plan says
//   anything moves           any but partly     blend: inputs set aside, per-
//                                               frame gains, chunk by chunk
//   any                      partly overlapping steady or blend as above if the
//                                               block fits one chunk; silence
//                                               for a longer block
//
// The steady route at the defaults (gain 1, mix 1, mode off) or at its ends
// (bypassed, mix 0) is a pass: one read (or one copy) per channel per run(),
// nothing else per sample. A run cut in chunks cuts where the level ramp
// steps and at chunkFrames.
//
// Memory: `scratch` holds every per-chunk buffer, chunkFrames floats each;
// nothing is allocated after create().
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "bypass_fade.h"
#include "channel_plan.h"
#include "gliding_delay.h"
#include "klor_host.h"
#include "level_ramp.h"
#include "linear_glide.h"
#include "mode_switch.h"
#include "oversampled_path.h"

namespace klor {
namespace chain {

constexpr float kDefaultLevel = 0.5f;
constexpr float kMinOutputDb = -24.0f;
constexpr float kMaxOutputDb = 12.0f;
constexpr float kDefaultMix = 1.0f;

// The control inputs every face has, in this order.
enum class Control : uint8_t { Level, Enabled, Output, Mix, Antialias, Oversampling };
constexpr int kControls = 6;

// Chunk length when the host states no maximum block length; a stated
// maximum above kLargestChunkFrames is also served in chunks of that size.
constexpr uint32_t kDefaultChunkFrames = 512;
constexpr uint32_t kLargestChunkFrames = 16384;

// The factor a control value asks for: the nearest of kFactors (on a log
// scale), then a supported one; NaN keeps `current`.
uint32_t factorOfControl(float value, uint32_t current);

class PluginCore {
public:
    // Instantiation class: loads (or shares) the module at `modulePath`,
    // makes the effect and every buffer for blocks of up to `maxBlock`
    // frames (0: not stated). Null, with the reason in *error, on failure.
    static std::unique_ptr<PluginCore> create(const std::string& modulePath, int channels, double sampleRate,
                                              uint32_t maxBlock, std::string* error);
    ~PluginCore();
    PluginCore(const PluginCore&) = delete;
    PluginCore& operator=(const PluginCore&) = delete;

    // Audio class: store the pointer (an unconnected control reads as NaN,
    // an unconnected latency port writes into the core); a new buffer also
    // forgets which block sizes the pass was checked for.
    void connectInput(int channel, const float* data) {
        inputs_[channel] = data;
        passFrames_ = 0;
    }
    void connectOutput(int channel, float* data) {
        outputs_[channel] = data;
        passFrames_ = 0;
    }
    void connectControl(Control control, const float* data) {
        controls_[static_cast<int>(control)] = data != nullptr ? data : &kNoControl;
    }
    void connectLatency(float* data) { latencyPort_ = data != nullptr ? data : &latencySink_; }

    // Instantiation class: the next run starts a fresh stream, with no
    // ramp, glide or crossfade from whatever the ports said before.
    void activate();
    // Audio class: no allocation, lock or system call; any frame count.
    // Inputs and outputs may share buffers when identical or disjoint; see
    // the route table for partly overlapping ones.
    //
    // The pass (the default state, every run of a steady session) is
    // recognised with one compare per control port and one per run: the
    // controls at their last values, pass_ and a block no longer than the
    // buffers were last checked for. Everything else is runOtherwise().
    void run(uint32_t frames) {
        if (controlsMoved()) takeControls();
        if (pass_ & (frames <= passFrames_)) {
            passBlock(frames);
        } else {
            runOtherwise(frames);
        }
        *latencyPort_ = reportedLatency_;
    }

    int channels() const { return channels_; }
    uint32_t chunkFrames() const { return chunkFrames_; }

private:
    enum class Route : uint8_t { Steady, Blend };

    PluginCore() = default;
    bool makeBuffers(uint32_t maxBlock, std::string* error);
    bool makeModeBuffers(std::string* error);
    bool makeEffect(const std::string& modulePath, std::string* error);
    void startControls(double sampleRate);

    // True when a control port holds other bits than at the last run (or
    // the stream starts): each port read once, no store.
    bool controlsMoved() const {
        uint32_t moved = startOfStream_ ? 1u : 0u;
#pragma GCC unroll 6
        for (int i = 0; i < kControls; ++i) {
            uint32_t bits;
            std::memcpy(&bits, controls_[i], sizeof bits);
            moved |= bits ^ controlsSeen_[i];
        }
        return moved != 0;
    }
    void takeControls();  // the ports into the ramp, glides, crossfade and switch
    Route route() const;
    bool passOnly() const;
    void refreshPass();
    // The pass: one read (or copy) per channel, left first.
    void passBlock(uint32_t frames) {
        if (!passShapes_) {
            passCopy(frames);
            return;
        }
        shapeMono(inputs_[0], outputs_[0], frames);
        if (channels_ == 2) shapeMono(inputs_[1], outputs_[1], frames);
    }
    void passCopy(uint32_t frames);
    void runOtherwise(uint32_t frames);
    void runConnected(uint32_t frames, ChannelPlan plan);
    void applyLevel();
    void resetAfterColdStart();
    // One channel through the module's read; in may equal out.
    void shapeMono(const float* in, float* out, uint32_t frames) {
        read_(readState_, const_cast<float*>(in), out, frames, 1, 1);
    }
    static void shapeOversampled(void* context, const float* in, float* out, uint32_t frames);
    void silence(uint32_t frames);
    void steadyChunk(uint32_t offset, uint32_t frames, const ChannelPlan& plan);
    void steadyChannel(const float* in, float* out, int c, uint32_t frames);
    void blendChunk(uint32_t offset, uint32_t frames);
    uint32_t blendGains(uint32_t frames);
    void blendChannel(int c, const float* in, float* out, uint32_t frames, bool modeRuns, bool delayed);

    int channels_ = 0;  // 1 or 2
    const float* inputs_[kMaxChannels] = {nullptr, nullptr};
    float* outputs_[kMaxChannels] = {nullptr, nullptr};
    static constexpr float kNoControl = __builtin_nanf("");
    const float* controls_[kControls] = {&kNoControl, &kNoControl, &kNoControl,
                                         &kNoControl, &kNoControl, &kNoControl};
    float latencySink_ = 0.0f;
    float* latencyPort_ = &latencySink_;
    float reportedLatency_ = 0.0f;  // what the latency port says after each run

    klor::host::Plugin* module_ = nullptr;  // shared load, see shared_module.h
    std::unique_ptr<klor::host::Instance> effect_;  // channel mask 0x1, fed one channel at a time
    // The effect's read callback and state, called straight from the audio
    // path as a host's engine does (Instance::process is the same call).
    KLOR_DSP_READ_CALLBACK read_ = nullptr;
    KLOR_DSP_STATE* readState_ = nullptr;

    uint32_t chunkFrames_ = 0;
    std::unique_ptr<float[]> scratch_;  // kScratchBuffers * chunkFrames
    float* dry_[kMaxChannels] = {nullptr, nullptr};   // inputs set aside
    float* held_[kMaxChannels] = {nullptr, nullptr};  // a partly overlapping block's inputs
    float* plainIn_ = nullptr;      // one channel's input after the plain delay D
    float* oversampled_ = nullptr;  // one channel's oversampled output
    float* delayed_ = nullptr;      // one channel's input delayed by L
    float* gains_ = nullptr;        // per frame: output gain, linear
    float* mixes_ = nullptr;        // per frame: mix
    float* fades_ = nullptr;        // per frame: bypass crossfade g
    float* shares_ = nullptr;       // per frame: oversampled share a
    float* envelopes_ = nullptr;    // per frame: factor-change envelope e
    float* delays_ = nullptr;       // per frame: plain delay D
    static constexpr int kScratchBuffers = 2 * kMaxChannels + 9;

    LevelRamp ramp_;
    BypassFade fade_;
    LinearGlide gain_;  // linear factor, 1 at 0 dB
    LinearGlide mix_;
    ModeSwitch mode_;
    std::unique_ptr<OversampledPath> paths_[kMaxChannels];
    std::unique_ptr<GlidingDelay> plainDelays_[kMaxChannels];

    // The control ports' raw values at the last run, bit for bit: while they
    // stay the same, run() skips reading them into the ramp and glides.
    uint32_t controlsSeen_[kControls] = {};

    float appliedLevel_ = 0.0f;  // last level handed to the effect
    bool levelApplied_ = false;  // appliedLevel_ is meaningful
    bool startOfStream_ = true;  // next run snaps to the ports instead of gliding
    bool pass_ = false;          // the steady route's pass would serve the next run
    bool passShapes_ = false;    // the pass reads (not bypassed, mix above 0), level applied
    // The longest block for which the connected buffers were found fit for
    // the pass (all connected, each input and output identical or apart, no
    // output over the other channel's input); 0 until checked again.
    uint32_t passFrames_ = 0;
    bool plainHeard_ = false;    // blend: some frame of the part has a < 1
    bool shaped_ = false;        // blend: some frame of the part has e < 1
};

}  // namespace chain
}  // namespace klor
