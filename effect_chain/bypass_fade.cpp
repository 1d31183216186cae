/*
 * Converts a duration to a clamped frame count and steps the bypass crossfade one frame per call
 * towards full wet or full dry, returning the gain reached.
 */
#include "bypass_fade.h"

#include <cmath>

namespace klor {
namespace chain {

uint32_t framesOf(double sampleRate, double seconds) {
    // A zero, negative or NaN rate fails this test and gives one frame.
    if (!(sampleRate > 0.0)) return 1;
    const double frames = std::floor(sampleRate * seconds + 0.5);
    if (frames < 1.0) return 1;
    if (frames > 1048576.0) return 1048576;
    return static_cast<uint32_t>(frames);
}

uint32_t fadeFrames(double sampleRate) { return framesOf(sampleRate, kFadeSeconds); }

// A count of 0 becomes 1, so gain() never divides by zero.
BypassFade::BypassFade(uint32_t frames) : frames_(frames == 0 ? 1 : frames) {}

void BypassFade::snap(bool enabled) {
    enabled_ = enabled;
    position_ = enabled ? frames_ : 0;
}

float BypassFade::nextGain() {
    if (enabled_) {
        if (position_ < frames_) ++position_;
    } else {
        if (position_ > 0) --position_;
    }
    return gain();
}

}  // namespace chain
}  // namespace klor
