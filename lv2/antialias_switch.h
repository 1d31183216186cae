// When the anti-aliased mode turns on or off during playback, the wrapper
// crossfades between the plain and the anti-aliased output, both running,
// so the switch does not click.
//
//   off --request on--> warming (shaper reset, fed, gain a = 0 for warmFrames)
//       --> fading in (a += 1/fadeFrames per frame) --> on (a = 1)
//   on --request off--> fading out (a -= 1/fadeFrames) --> off (shaper idle)
//
// The warm-up lets the oversampling filters and the dry delay fill with the
// live signal before their output is heard: started cold, they would ramp
// up from silence, and that ramp, even faded in, is a click.
//
// Invariants:
//   0 <= position <= fadeFrames; a = position / fadeFrames, 1 and 0 exact
//   running() (the shaper must be fed) is true from a request on until the
//   fade out has reached 0; the first chunk after a cold start resets the
//   shaper and the dry delay first (takeReset)
//   a turn back during a fade continues from the position reached, with no
//   new warm-up (the shaper never stopped)
#pragma once

#include <cstdint>

#include "bypass_fade.h"

namespace klor {
namespace lv2 {

constexpr double kAntialiasFadeSeconds = 0.005;

// Frames of the switch's crossfade at this rate, at least 1.
uint32_t antialiasFadeFrames(double sampleRate);

// Warm-up for a shaper delayed by `latency` frames: twice the delay covers
// the filters' reach on both sides of the delayed sample, plus a margin for
// their tails.
constexpr uint32_t antialiasWarmFrames(uint32_t latency) { return 2 * latency + 64; }

class AntialiasSwitch {
public:
    AntialiasSwitch(uint32_t warmFrames = 0, uint32_t fadeFrames = 1);

    // Goes to the state at once (start of a stream); on means a fresh shaper.
    void snap(bool on);
    void setRequested(bool on);

    bool requested() const { return requested_; }
    bool running() const { return running_; }
    // Neither heard nor fed: the plain path alone.
    bool idle() const { return !requested_ && !running_; }
    // Fully on: heard alone, nextGain() would give 1.
    bool settledOn() const { return requested_ && warmLeft_ == 0 && fade_.fullyEnabled(); }
    // True once after a cold start: the shaper and the dry delay start from silence.
    bool takeReset();

    // Moves one frame on and returns that frame's anti-aliased share a.
    float nextGain();

private:
    uint32_t warmFrames_;
    BypassFade fade_;  // enabled() follows requested_
    uint32_t warmLeft_ = 0;
    bool requested_ = false;
    bool running_ = false;
    bool resetPending_ = false;
};

}  // namespace lv2
}  // namespace klor
