// One instance of the LV2 wrapper, stereo or mono: the ports the host
// connected, the KLOR effect it drives, and the host-side comforts around
// the effect (level ramp, output gain and mix glides, bypass crossfade,
// anti-aliased mode).
//
// Signal path of one frame of channel c (every stage is skipped where it
// would change nothing, so the defaults give the effect's own samples):
//
//   in[c] --effect (level)---------------------+
//         \--oversampled effect (antialias)----+-- a: switch crossfade --> wet
//   in[c] --------------------------------------+
//         \--delay of the oversampled path------+-- a --> dry
//   mixed = dry * (1 - mix) + wet * gain * mix
//   out[c] = dry * (1 - g) + mixed * g          g: bypass crossfade
//
// Memory: `scratch` holds every per-chunk buffer, chunkFrames floats each;
// nothing is allocated after instantiate.
#pragma once

#include <cstdint>
#include <memory>

#include "antialias_switch.h"
#include "bypass_fade.h"
#include "channel_plan.h"
#include "dry_delay.h"
#include "klor_antialias.h"
#include "klor_host.h"
#include "level_ramp.h"
#include "linear_glide.h"

namespace klor {
namespace lv2 {

constexpr float kDefaultLevel = 0.5f;
constexpr float kMinOutputDb = -24.0f;
constexpr float kMaxOutputDb = 12.0f;
constexpr float kDefaultMix = 1.0f;

// What run() does with a whole block while nothing moves: copy the input,
// shape it, or neither (then the chunked paths run).
enum class SettledPass : uint8_t { None, Copy, Shape };

struct Wrapper {
    int channels = 0;  // 1 or 2
    const float* inputs[kMaxChannels] = {nullptr, nullptr};
    float* outputs[kMaxChannels] = {nullptr, nullptr};
    const float* levelPort = nullptr;
    const float* enabledPort = nullptr;
    const float* outputPort = nullptr;   // dB
    const float* mixPort = nullptr;
    const float* antialiasPort = nullptr;
    float* latencyPort = nullptr;        // written by run()

    klor::host::Plugin* module = nullptr;  // shared load, see shared_module.h
    std::unique_ptr<klor::host::Instance> effect;  // channel mask 0x1, fed one channel at a time
    // The effect's read callback and state, called straight from the audio
    // path as a host's engine does (Instance::process is the same call).
    KLOR_DSP_READ_CALLBACK read = nullptr;
    KLOR_DSP_STATE* readState = nullptr;

    uint32_t chunkFrames = 0;
    std::unique_ptr<float[]> scratch;  // kScratchBuffers * chunkFrames
    float* dry[kMaxChannels] = {nullptr, nullptr};  // inputs set aside
    float* antialiased = nullptr;  // one channel's oversampled output
    float* delayed = nullptr;      // one channel's delayed dry signal
    float* gains = nullptr;        // per frame: output gain, linear
    float* mixes = nullptr;        // per frame: mix
    float* fades = nullptr;        // per frame: bypass crossfade g
    float* switches = nullptr;     // per frame: antialias crossfade a
    static constexpr int kScratchBuffers = kMaxChannels + 6;

    LevelRamp ramp;
    BypassFade fade;
    LinearGlide gain;  // linear factor, 1 at 0 dB
    LinearGlide mix;
    AntialiasSwitch antialias;
    std::unique_ptr<klor::host::AntialiasShaper> shapers[kMaxChannels];
    DryDelay delays[kMaxChannels];

    // The control ports' raw values at the last run, bit for bit: while they
    // stay the same, run() skips reading them into the ramp and glides.
    static constexpr int kControls = 5;
    uint32_t controlsSeen[kControls] = {};

    // Cached by refreshSettled() whenever the ramp, glides, fade or switch
    // may have moved, so the fast path reads one byte instead of them all.
    SettledPass settled = SettledPass::None;
    float reportedLatency = 0.0f;  // what the latency port says, frames

    float appliedLevel = 0.0f;   // last level handed to the effect
    bool levelApplied = false;   // appliedLevel is meaningful
    bool startOfStream = true;   // next run snaps to the ports instead of gliding

    ~Wrapper();
};

// Audio class: works out `settled` from the ramp, glides, fade and switch.
void refreshSettled(Wrapper& w);

// Audio class: the whole block at once when nothing moves (no ramp, glide,
// crossfade or mode switch) and no input needs setting aside; false, with
// nothing done, otherwise. No allocation, no lock.
bool processSettled(Wrapper& w, uint32_t frames);

// Audio class: one chunk of `frames` <= chunkFrames frames at `offset`,
// within which the level holds still. No allocation, no lock.
void processChunk(Wrapper& w, uint32_t offset, uint32_t frames);

}  // namespace lv2
}  // namespace klor
