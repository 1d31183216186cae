/*
 * Builds and runs the oversampled path. The constructor makes one shaper per masked channel for
 * each supported factor, in slots indexed like kFactors. It sizes the shared FrameDelay for the
 * longest of their latencies, so select() only changes the delay and resets, with no allocation.
 * process() always feeds the delay first, then runs the selected slot's shapers and copies
 * unshaped channels from the delayed input.
 */
#include "oversampled_path.h"

#include <algorithm>

namespace klor {
namespace chain {

namespace {

uint32_t longestLatency(const std::vector<uint32_t>& factors) {
    uint32_t longest = 0;
    for (uint32_t f : factors) {
        // Unsupported factors are left out, so they never size the delay.
        if (factorSupported(f)) longest = std::max(longest, latencyOf(f));
    }
    return longest;
}

}  // namespace

int OversampledPath::slotOf(uint32_t factor) {
    for (int s = 0; s < kFactorSlots; ++s) {
        if (kFactors[s] == factor) return s;
    }
    return -1;
}

OversampledPath::OversampledPath(uint32_t channels, uint32_t maxFrames, uint32_t mask,
                                 const std::vector<uint32_t>& factors, uint32_t factor)
    : channels_(channels == 0 ? 1 : channels),
      maxFrames_(std::max(maxFrames, 1u)),
      mask_(mask),
      delay_(longestLatency(factors), channels_) {
    for (uint32_t f : factors) {
        const int slot = slotOf(f);
        // Skips unknown and unsupported factors, and repeats in the list whose slot is already
        // filled.
        if (slot < 0 || !factorSupported(f) || !shapers_[slot].empty()) continue;
        shapers_[slot].resize(channels_);
        // Only channels 0 to 15 have mask bits; higher channels stay null and are copied.
        for (uint32_t c = 0; c < channels_ && c < 16; ++c) {
            if (mask_ & (1u << c)) shapers_[slot][c] = makeShaper(maxFrames_, f);
        }
    }
    // An unprepared factor falls back to kDefaultFactor. If that is not prepared either, select()
    // does nothing and factor_ keeps its initial 0.
    select(prepared(factor) ? factor : kDefaultFactor);
}

bool OversampledPath::prepared(uint32_t factor) const {
    const int slot = slotOf(factor);
    return slot >= 0 && !shapers_[slot].empty();
}

void OversampledPath::select(uint32_t factor) {
    if (!prepared(factor)) return;
    factor_ = factor;
    delay_.setDelay(latencyOf(factor));
    reset();
}

void OversampledPath::reset() {
    delay_.clear();
    const int slot = slotOf(factor_);
    if (slot < 0) return;
    for (auto& shaper : shapers_[slot]) {
        if (shaper) shaper->reset();
    }
}

void OversampledPath::process(const float* in, float* delayedIn, float* wet, uint32_t frames,
                              Shaper::ShapeFn shape, void* context) {
    // The delay reads in before any shaper writes wet, which is what lets wet be the same buffer
    // as in.
    if (delayedIn != nullptr) {
        delay_.process(in, delayedIn, frames);
    } else {
        delay_.push(in, frames);
    }
    const int slot = slotOf(factor_);
    if (slot < 0) return;
    const std::vector<std::unique_ptr<Shaper>>& shapers = shapers_[slot];
    // Mono with a shaper uses the shaper's whole-buffer process() instead of the per-channel
    // stride.
    if (channels_ == 1 && shapers[0]) {
        shapers[0]->process(in, wet, frames, shape, context);
        return;
    }
    // Shaped channels first: the stereo path of processChannel stores both
    // samples of each frame, so the copies of unshaped channels come after.
    for (uint32_t c = 0; c < channels_; ++c) {
        if (shapers[c]) shapers[c]->processChannel(in, wet, frames, channels_, c, shape, context);
    }
    for (uint32_t c = 0; c < channels_; ++c) {
        // Without delayedIn there is nothing to copy from, so the unshaped channels of wet are
        // left untouched.
        if (shapers[c] || delayedIn == nullptr) continue;
        for (uint32_t f = 0; f < frames; ++f) wet[f * channels_ + c] = delayedIn[f * channels_ + c];
    }
}

}  // namespace chain
}  // namespace klor
