/*
 * Implements the per-frame glide. retarget() records where the value starts, and each next() call
 * moves position_ one frame on and recomputes the value from start, target and position, so
 * rounding never piles up.
 */
#include "linear_glide.h"

#include "bypass_fade.h"
#include "level_ramp.h"

namespace klor {
namespace chain {

uint32_t glideFrames(double sampleRate) { return framesOf(sampleRate, kRampSeconds); }

LinearGlide::LinearGlide(uint32_t frames) : frames_(frames == 0 ? 1 : frames), position_(frames_) {}

void LinearGlide::snap(float value) {
    start_ = target_ = value_ = value;
    position_ = frames_;
}

void LinearGlide::retarget(float value) {
    if (value == target_) return;
    start_ = value_;
    target_ = value;
    position_ = 0;
}

// The last frame lands on the target exactly (see stepValue).
float LinearGlide::next() {
    // Settled: position_ equals frames_ after construction, snap() or the last frame.
    if (position_ >= frames_) return value_;
    ++position_;
    value_ = stepValue(start_, target_, position_, frames_);
    return value_;
}

}  // namespace chain
}  // namespace klor
