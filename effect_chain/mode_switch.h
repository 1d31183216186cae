// How the anti-aliased mode turns on and off, and changes factor, during
// playback without a click and without a comb. The oversampled path comes
// out L = latencyOf(factor) frames late, so the plain path is first given
// the same delay, by a glide, and only then are the two crossfaded, aligned:
//
//   off  --on-->  glide: plain path's delay D from 0 to L over glideFrames
//                 (raised cosine; the shaper is reset and warms meanwhile)
//        -->      fade: share a of the oversampled path 0 -> 1 over fadeFrames
//        -->      on (a = 1, D = L; the plain path is not run)
//   on   --off--> fade: a 1 -> 0 (plain path delayed by exactly L)
//        -->      glide: D from L to 0, the shaper stopped --> off
//
// A turn back during a glide or a fade continues from the position reached.
// A change of factor while the mode runs fades the whole output out
// (envelope e 1 -> 0 over fadeFrames), then, in silence, selects the new
// factor (L changes at once), lands on the settled state of the request,
// lets the new shaper warm, and fades back in; while the mode is off it
// takes the new factor at once. Worst case at 48 kHz with fade 5 ms:
// 5 ms + warm (2 L + 64 frames) + 5 ms.
//
// Invariants:
//   0 <= glide <= glideFrames, 0 <= fade <= fadeFrames
//   fade > 0 only when glide == glideFrames (the crossfaded paths are aligned)
//   D = L (1 - cos(pi glide / glideFrames)) / 2: 0 and L exactly at the ends
//   running() (the shaper must be fed) while requested or fade > 0
#pragma once

#include <cstdint>

namespace klor {
namespace chain {

constexpr double kModeGlideSeconds = 0.020;
constexpr double kModeFadeSeconds = 0.005;

// Warm-up for a shaper of latency L: twice the delay covers the filters'
// reach on both sides of the delayed sample, plus a margin for their tails.
constexpr uint32_t modeWarmFrames(uint32_t latency) { return 2 * latency + 64; }

// One frame of the switch: the plain path's delay, the oversampled share a,
// and the envelope e of the whole output.
struct ModeFrame {
    float delay;
    float share;
    float envelope;
};

class ModeSwitch {
public:
    ModeSwitch(uint32_t glideFrames = 1, uint32_t fadeFrames = 1);

    // Start of a stream: the state at once; on means a fresh shaper.
    void snap(bool on, uint32_t factor);
    void setRequested(bool on);
    // A new factor (supported; the caller checks).
    void setFactor(uint32_t factor);

    bool requested() const { return requested_; }
    uint32_t factor() const { return factor_; }        // the factor in force
    uint32_t wantedFactor() const { return wanted_; }  // the factor asked for
    bool running() const { return requested_ || fade_ > 0; }
    // The plain path alone, undelayed: nothing of the mode runs.
    bool idle() const { return !requested_ && fade_ == 0 && glide_ == 0 && phase_ == Phase::None; }
    // The oversampled path alone, warm, nothing moving.
    bool settledOn() const {
        return requested_ && fade_ == fadeFrames_ && warmLeft_ == 0 && phase_ == Phase::None;
    }
    // The delay in force after the last frame, in whole frames (rounded).
    uint32_t latency() const;
    // True once after the shaper must start from silence (cold start or a
    // new factor): select factor() and clear the filters and delays first.
    bool takeReset();
    bool resetPending() const { return resetPending_; }

    // Moves one frame on.
    ModeFrame next();

private:
    enum class Phase : uint8_t { None, FadingOut, Warming, FadingIn };
    float delay() const;
    void inForce(uint32_t factor);
    void startWarm();
    void landOnNewFactor();

    uint32_t glideFrames_, fadeFrames_;
    uint32_t glide_ = 0, fade_ = 0, warmLeft_ = 0;
    uint32_t envelope_;  // of fadeFrames_; fadeFrames_ = 1.0
    uint32_t factor_ = 0, wanted_ = 0;
    uint32_t latencyFrames_ = 0;  // latencyOf(factor_)
    Phase phase_ = Phase::None;
    bool requested_ = false;
    bool resetPending_ = false;
};

}  // namespace chain
}  // namespace klor
