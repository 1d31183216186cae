// The anti-aliased effect over an interleaved stream. Each channel the mask
// selects (channels 0 to 15 have mask bits) goes through its own
// klor::host::AntialiasShaper, which runs the module's read callback on
// that channel alone at the oversampled rate, through one mono instance
// (channel mask 1, one channel) at the run's level. The other channels are
// copied. Everything comes out latencyFrames() late, the input too, so
// dry, wet and copied channels stay sample-aligned:
//
//   in --+--> FrameDelay ---------------------------------> delayedIn
//        |
//        +--> channel c selected?  de-interleave -> shaper[c] -> wet[c]
//             otherwise                             delayedIn[c] -> wet[c]
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fx_frame_delay.h"
#include "fx_status.h"
#include "klor_antialias.h"
#include "klor_host.h"

namespace klorfx {

class AntialiasPath {
public:
    // `maxFrames` frames at most per process() call; allocates here only.
    // kExitPlugin when the mono instance cannot be made. The level is left
    // to setLevel(), which the caller runs before any process().
    static Status create(klor::host::Plugin& plugin, uint16_t mask, int channels,
                         unsigned maxFrames, std::unique_ptr<AntialiasPath>* out);

    static unsigned latencyFrames() { return klor::host::AntialiasShaper::latencyFrames(); }
    unsigned maxFrames() const { return maxFrames_; }
    int channels() const { return channels_; }

    Status setLevel(float level);

    // frames <= maxFrames(). `delayedIn` receives `in` delayed by
    // latencyFrames(), `wet` the effect's output delayed alike; all three
    // interleaved, none overlapping another. kExitFailure when the module
    // refuses an oversampled block.
    Status process(const float* in, float* delayedIn, float* wet, unsigned frames);

private:
    AntialiasPath(int channels, unsigned maxFrames);

    // The shaper's callback: the module at the oversampled rate, one channel.
    static void shapeMono(void* context, const float* in, float* out, uint32_t frames);

    int channels_;
    unsigned maxFrames_;
    std::unique_ptr<klor::host::Instance> mono_;
    // One per channel; null where the mask leaves the channel unshaped.
    std::vector<std::unique_ptr<klor::host::AntialiasShaper>> shapers_;
    FrameDelay delay_;
    KLOR_RESULT refused_ = KLOR_OK;  // first failure inside shapeMono
};

}  // namespace klorfx
