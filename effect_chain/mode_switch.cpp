/*
 * Implements the mode switch as counters stepped once per frame by next(). While phase_ is None,
 * glide_ and fade_ move the plain path's delay and the oversampled share. A factor change runs
 * phase_ through FadingOut, Warming and FadingIn on envelope_. The setters only set flags and
 * counters, and takeReset() hands the caller a one-shot request to clear the shaper.
 */
#include "mode_switch.h"

#include <cmath>

#include "oversampler_factor.h"

namespace klor {
namespace chain {

ModeSwitch::ModeSwitch(uint32_t glideFrames, uint32_t fadeFrames)
    : glideFrames_(glideFrames == 0 ? 1 : glideFrames),
      fadeFrames_(fadeFrames == 0 ? 1 : fadeFrames),
      envelope_(fadeFrames_) {}

void ModeSwitch::snap(bool on, uint32_t factor) {
    requested_ = on;
    wanted_ = factor;
    inForce(factor);
    glide_ = on ? glideFrames_ : 0;
    fade_ = on ? fadeFrames_ : 0;
    warmLeft_ = 0;
    // The envelope starts at full scale, so the output is not muted.
    envelope_ = fadeFrames_;
    phase_ = Phase::None;
    resetPending_ = true;
}

void ModeSwitch::inForce(uint32_t factor) {
    factor_ = factor;
    latencyFrames_ = latencyOf(factor);
}

void ModeSwitch::startWarm() {
    resetPending_ = true;
    warmLeft_ = modeWarmFrames(latencyFrames_);
}

void ModeSwitch::setRequested(bool on) {
    if (on == requested_) return;
    const bool wasRunning = running();
    requested_ = on;
    // Turning back on while a fade-out still runs keeps the shaper as it is. Only a start from not
    // running resets it and warms it again.
    if (on && !wasRunning) startWarm();
}

void ModeSwitch::setFactor(uint32_t factor) {
    wanted_ = factor;
    if (phase_ == Phase::FadingOut) return;  // lands on wanted_ in silence
    // During warming the output is already silent, so the new factor can be taken at once.
    if (phase_ == Phase::Warming) {
        landOnNewFactor();
        return;
    }
    if (factor == factor_) return;
    if (!running() && glide_ == 0) {
        inForce(factor);  // nothing of the mode is heard: no fade needed
        resetPending_ = true;
        return;
    }
    // Otherwise the factor waits in wanted_ until next() has taken the envelope down to 0.
    phase_ = Phase::FadingOut;
}

// In silence: the new factor, its latency at once, the request's settled state.
void ModeSwitch::landOnNewFactor() {
    inForce(wanted_);
    glide_ = requested_ ? glideFrames_ : 0;
    fade_ = requested_ ? fadeFrames_ : 0;
    warmLeft_ = 0;
    phase_ = Phase::Warming;
    if (requested_) {
        startWarm();
    } else {
        resetPending_ = true;
    }
}

bool ModeSwitch::takeReset() {
    const bool pending = resetPending_;
    resetPending_ = false;
    return pending;
}

float ModeSwitch::delay() const {
    if (glide_ == 0) return 0.0f;
    const double latency = latencyFrames_;
    if (glide_ >= glideFrames_) return static_cast<float>(latency);
    // Raised cosine: with L 32 and glide_ at half of glideFrames_, the phase is pi/2 and the delay
    // is 16.
    const double phase = M_PI * static_cast<double>(glide_) / static_cast<double>(glideFrames_);
    return static_cast<float>(latency * (1.0 - std::cos(phase)) * 0.5);
}

uint32_t ModeSwitch::latency() const { return static_cast<uint32_t>(std::lround(delay())); }

ModeFrame ModeSwitch::next() {
    switch (phase_) {
        case Phase::FadingOut:
            if (envelope_ > 0) --envelope_;
            if (envelope_ == 0) landOnNewFactor();
            break;
        case Phase::Warming:
            if (warmLeft_ > 0) --warmLeft_;
            // When landOnNewFactor() ran for an off request, warmLeft_ is already 0, so fading in
            // starts on the next frame.
            if (warmLeft_ == 0) phase_ = Phase::FadingIn;
            break;
        case Phase::FadingIn:
            if (++envelope_ >= fadeFrames_) phase_ = Phase::None;
            break;
        case Phase::None:
            if (requested_) {
                if (warmLeft_ > 0) --warmLeft_;
                if (glide_ < glideFrames_) {
                    ++glide_;
                } else if (warmLeft_ == 0 && fade_ < fadeFrames_) {
                    ++fade_;
                }
            } else if (fade_ > 0) {
                --fade_;
            } else if (glide_ > 0) {
                // Turning off runs the fade out first and the glide back second. warmLeft_ is
                // dropped because the shaper is no longer fed.
                warmLeft_ = 0;
                --glide_;
            }
            break;
    }
    // Both ratios are taken against fadeFrames_, so share and envelope are exactly 1 at
    // fadeFrames_.
    const float fade = static_cast<float>(fade_) / static_cast<float>(fadeFrames_);
    const float envelope = static_cast<float>(envelope_) / static_cast<float>(fadeFrames_);
    return ModeFrame{delay(), fade, envelope};
}

}  // namespace chain
}  // namespace klor
