#include "linear_glide.h"

#include <cmath>

#include "level_ramp.h"

namespace klor {
namespace lv2 {

uint32_t glideFrames(double sampleRate) {
    if (!(sampleRate > 0.0)) return 1;
    const double frames = std::floor(sampleRate * kRampSeconds + 0.5);
    if (frames < 1.0) return 1;
    if (frames > 1048576.0) return 1048576;
    return static_cast<uint32_t>(frames);
}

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

// Interpolated in double and rounded once, so the walk is monotonic and the
// last frame lands on the target exactly.
float LinearGlide::next() {
    if (position_ >= frames_) return value_;
    ++position_;
    if (position_ == frames_) {
        value_ = target_;
    } else {
        const double fraction = static_cast<double>(position_) / static_cast<double>(frames_);
        value_ = static_cast<float>(static_cast<double>(start_) +
                                    (static_cast<double>(target_) - static_cast<double>(start_)) * fraction);
    }
    return value_;
}

}  // namespace lv2
}  // namespace klor
