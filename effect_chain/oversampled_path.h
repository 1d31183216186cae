// The anti-aliased path over an interleaved stream, for every face: each
// channel the mask selects (channels 0 to 15 have mask bits) goes through
// its own shaper at the chosen factor, which runs `shape` (the module's
// read, one channel) at the oversampled rate; the other channels are
// copied. Everything comes out latency() frames late, the input too, so
// dry, wet and copied channels stay sample-aligned:
//
//   in --+--> FrameDelay ----------------------------------> delayedIn
//        |
//        +--> channel c selected?  shaper[factor][c] --------> wet[c]
//             otherwise            delayedIn[c] -------------> wet[c]
//
// A planar host uses one path per channel (channels 1). Shapers are made
// for every factor the path is prepared for, so select() allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "frame_delay.h"
#include "oversampler_factor.h"

namespace klor {
namespace chain {

class OversampledPath {
public:
    // Instantiation class: shapers for each supported factor of `factors`,
    // for up to `maxFrames` frames a call; `factor` selected (throws
    // std::bad_alloc).
    OversampledPath(uint32_t channels, uint32_t maxFrames, uint32_t mask, const std::vector<uint32_t>& factors,
                    uint32_t factor);

    bool prepared(uint32_t factor) const;
    // Audio class: `factor` (prepared) from a silent start: filters and
    // delay cleared.
    void select(uint32_t factor);
    // Audio class: back to silence at the factor selected.
    void reset();

    uint32_t factor() const { return factor_; }
    uint32_t latency() const { return delay_.delay(); }
    uint32_t channels() const { return channels_; }
    uint32_t maxFrames() const { return maxFrames_; }

    // Audio class: frames <= maxFrames(). `delayedIn` receives `in`
    // delayed by latency() (null: the delay is fed, nothing written);
    // `wet` the effect's output delayed alike. `wet` may be `in` (the
    // delay reads `in` first); neither may overlap `delayedIn`.
    void process(const float* in, float* delayedIn, float* wet, uint32_t frames, Shaper::ShapeFn shape,
                 void* context);

private:
    static constexpr int kFactorSlots = sizeof kFactors / sizeof kFactors[0];
    static int slotOf(uint32_t factor);

    uint32_t channels_;
    uint32_t maxFrames_;
    uint32_t mask_;
    uint32_t factor_ = 0;
    // shapers_[slot][c]: null where the mask leaves c unshaped or the
    // factor was not prepared.
    std::vector<std::unique_ptr<Shaper>> shapers_[kFactorSlots];
    FrameDelay delay_;
};

}  // namespace chain
}  // namespace klor
