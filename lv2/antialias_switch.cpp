#include "antialias_switch.h"

#include <cmath>

namespace klor {
namespace lv2 {

uint32_t antialiasFadeFrames(double sampleRate) {
    if (!(sampleRate > 0.0)) return 1;
    const double frames = std::floor(sampleRate * kAntialiasFadeSeconds + 0.5);
    if (frames < 1.0) return 1;
    if (frames > 1048576.0) return 1048576;
    return static_cast<uint32_t>(frames);
}

AntialiasSwitch::AntialiasSwitch(uint32_t warmFrames, uint32_t fadeFrames)
    : warmFrames_(warmFrames), fadeFrames_(fadeFrames == 0 ? 1 : fadeFrames) {}

void AntialiasSwitch::snap(bool on) {
    requested_ = on;
    running_ = on;
    resetPending_ = on;
    position_ = on ? fadeFrames_ : 0;
    warmLeft_ = 0;
}

void AntialiasSwitch::setRequested(bool on) {
    if (on == requested_) return;
    requested_ = on;
    if (on && !running_) {
        running_ = true;
        resetPending_ = true;
        warmLeft_ = warmFrames_;
    }
}

bool AntialiasSwitch::takeReset() {
    const bool pending = resetPending_;
    resetPending_ = false;
    return pending;
}

float AntialiasSwitch::nextGain() {
    if (requested_) {
        if (warmLeft_ > 0) {
            --warmLeft_;
        } else if (position_ < fadeFrames_) {
            ++position_;
        }
    } else {
        warmLeft_ = 0;
        if (position_ > 0) --position_;
        if (position_ == 0) running_ = false;
    }
    return static_cast<float>(position_) / static_cast<float>(fadeFrames_);
}

}  // namespace lv2
}  // namespace klor
