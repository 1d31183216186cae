/*
 * Implements the stepped level ramp. rampSteps() sizes a ramp from the sample rate, and LevelRamp
 * moves level_ through steps of kStepFrames frames. The caller runs a sub-block of at most
 * framesHeld() frames at level(), then calls advance() with that count.
 */
#include "level_ramp.h"

#include <cmath>
#include <cstdint>

namespace klor {
namespace chain {

uint32_t rampSteps(double sampleRate) {
    // NaN and non-positive rates end here too, since any comparison with NaN fails.
    if (!(sampleRate > 0.0)) return 1;
    const double steps = std::floor(sampleRate * kRampSeconds / kStepFrames + 0.5);
    if (steps < 1.0) return 1;
    if (steps > 65536.0) return 65536;  // 10 ms at any real rate is far below
    return static_cast<uint32_t>(steps);
}

LevelRamp::LevelRamp(uint32_t steps) : steps_(steps == 0 ? 1 : steps) {}

void LevelRamp::snap(float level) {
    start_ = target_ = level_ = level;
    step_ = 0;
    framesIntoStep_ = 0;
    ramping_ = false;
}

void LevelRamp::retarget(float level) {
    if (level == target_) return;
    start_ = level_;
    target_ = level;
    step_ = 0;
    framesIntoStep_ = 0;
    // With one step, level 0 already is the target, so no ramp runs and level() jumps at once.
    ramping_ = steps_ > 1;
    level_ = levelOfStep(0);
}

uint32_t LevelRamp::framesHeld() const {
    return ramping_ ? kStepFrames - framesIntoStep_ : UINT32_MAX;
}

void LevelRamp::advance(uint32_t frames) {
    if (!ramping_) return;
    framesIntoStep_ += frames;
    // A partial step only adds frames; the level changes when a whole step's frames are in.
    if (framesIntoStep_ < kStepFrames) return;
    framesIntoStep_ = 0;
    ++step_;
    level_ = levelOfStep(step_);
    if (step_ + 1 >= steps_) ramping_ = false;
}

// The last step is the target itself (see stepValue).
float LevelRamp::levelOfStep(uint32_t step) const { return stepValue(start_, target_, step + 1, steps_); }

}  // namespace chain
}  // namespace klor
