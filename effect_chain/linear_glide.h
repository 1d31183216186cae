// The glide of the output gain and of the mix: when a host moves one of
// them, the wrapper walks the value there in equal per-frame steps over
// about 10 ms (the level ramp's time) instead of jumping, so automation
// does not click. Unlike the level, which the effect reads once per read
// call, these are applied by the wrapper itself, one value per frame.
//
//   frame i (1-based) after a change holds start + (target - start) * i / N
//   worked example at 48000 Hz: N = 480; mix 0 -> 1 gives 1/480 on the
//   first frame after the change, 0.5 on the 240th, exactly 1 on the 480th
//
// Invariants:
//   !gliding()  <=>  value() == target()
//   the values depend only on frames elapsed since the change, never on how
//   the host cuts its blocks; the last step is the target itself, bit for bit
//   a new target during a glide starts a fresh glide from the value reached
#pragma once

#include <cstdint>

namespace klor {
namespace chain {

// Frames of one glide at this rate (the level ramp's 10 ms), at least 1.
uint32_t glideFrames(double sampleRate);

class LinearGlide {
public:
    explicit LinearGlide(uint32_t frames = 1);

    // Jumps to `value` at once (start of a stream, after activate).
    void snap(float value);
    // Starts a glide towards `value`; the target it already has changes nothing.
    void retarget(float value);

    float value() const { return value_; }
    float target() const { return target_; }
    bool gliding() const { return position_ < frames_; }

    // Moves one frame on and returns that frame's value.
    float next();

private:
    uint32_t frames_;
    uint32_t position_;  // frames since the change, == frames_ when settled
    float start_ = 0.0f;
    float target_ = 0.0f;
    float value_ = 0.0f;
};

}  // namespace chain
}  // namespace klor
