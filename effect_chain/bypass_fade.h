// The bypass crossfade: when a host toggles the "enabled" port, the chain
// fades between the effect's output (wet) and the input (dry) over about
// 10 ms instead of switching, so that bypass does not click.
//
//   out = dry * (1 - g) + wet * g      per frame, g = position / frames
//
// position moves one frame at a time towards `frames` (enabled) or 0
// (bypassed). Worked example at 48000 Hz: frames = 480; after a toggle to
// bypass, the frame right after the toggle has g = 479/480 and the 480th
// has g = 0.
//
// Invariants:
//   0 <= position <= frames
//   g == 1 gives the effect's output bit for bit and g == 0 the input bit
//   for bit (the other side is not mixed in, so an infinite or NaN sample of
//   the unused side cannot leak through)
#pragma once

#include <cstdint>

#include "chain_mix.h"

namespace klor {
namespace chain {

constexpr double kFadeSeconds = 0.010;

// round(sampleRate * seconds) frames, at least 1 and at most 1048576.
uint32_t framesOf(double sampleRate, double seconds);

// Frames of one full crossfade at this rate, at least 1.
uint32_t fadeFrames(double sampleRate);

class BypassFade {
public:
    explicit BypassFade(uint32_t frames = 1);

    // Goes to the state at once (start of a stream, after activate).
    void snap(bool enabled);
    // Sets the direction; the fade runs from the position it has reached.
    void setEnabled(bool enabled) { enabled_ = enabled; }

    bool enabled() const { return enabled_; }
    bool fullyEnabled() const { return enabled_ && position_ == frames_; }
    bool fullyBypassed() const { return !enabled_ && position_ == 0; }

    // The wet gain g of the position reached, without moving on.
    float gain() const { return static_cast<float>(position_) / static_cast<float>(frames_); }
    // Moves one frame on and returns that frame's wet gain g.
    float nextGain();

private:
    uint32_t frames_;
    uint32_t position_ = 0;
    bool enabled_ = false;
};

}  // namespace chain
}  // namespace klor
