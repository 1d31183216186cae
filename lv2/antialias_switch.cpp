/*
 * Steps the crossfade one frame per nextGain call: setRequested starts a warm-up only from cold,
 * warm-up frames hold the fade's current gain, and running_ drops once the fade out is fully
 * bypassed.
 */
#include "antialias_switch.h"

#include "bypass_fade.h"

namespace klor {
namespace lv2 {

uint32_t antialiasFadeFrames(double sampleRate) { return framesOf(sampleRate, kAntialiasFadeSeconds); }

AntialiasSwitch::AntialiasSwitch(uint32_t warmFrames, uint32_t fadeFrames)
    : warmFrames_(warmFrames), fade_(fadeFrames) {}

void AntialiasSwitch::snap(bool on) {
    requested_ = on;
    running_ = on;
    resetPending_ = on;
    fade_.snap(on);
    warmLeft_ = 0;
}

void AntialiasSwitch::setRequested(bool on) {
    if (on == requested_) return;
    requested_ = on;
    fade_.setEnabled(on);
    // Turning back on while still running keeps the fed shaper, so no reset and no new warm-up.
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
    if (requested_ && warmLeft_ > 0) {
        --warmLeft_;
        return fade_.gain();
    }
    // Turning off mid warm-up drops the frames left, so the fade out starts at once.
    if (!requested_) warmLeft_ = 0;
    const float a = fade_.nextGain();
    if (fade_.fullyBypassed()) running_ = false;
    return a;
}

}  // namespace lv2
}  // namespace klor
