// The oversampling factors the chain offers, asked of the shaper itself:
// which factors it supports, the latency of each and the largest. Latencies
// are never written down here: they change with the filters.
//
//   factorSupported(4)  -> AntialiasShaper::factorSupported(4)
//   latencyOf(4)        -> AntialiasShaper::latencyFrames(4)
//   largestLatency()    -> AntialiasShaper::maxLatencyFrames()
#pragma once

#include <cstdint>
#include <memory>

#include "klor_antialias.h"

namespace klor {
namespace chain {

using Shaper = klor::host::AntialiasShaper;

// The factors a host may ask for, in the order the LV2 port lists them.
constexpr uint32_t kFactors[] = {2, 4, 8, 16};
constexpr uint32_t kDefaultFactor = 4;

inline bool factorSupported(uint32_t factor) { return Shaper::factorSupported(factor); }

// Latency of `factor` in whole base-rate frames; factor must be supported.
inline uint32_t latencyOf(uint32_t factor) { return Shaper::latencyFrames(factor); }

// The largest latency of any supported factor.
inline uint32_t largestLatency() { return Shaper::maxLatencyFrames(); }

// The supported factor a request means: one of kFactors that is supported,
// else the default. 1 and 0 are not oversampling factors here.
inline uint32_t supportedFactor(uint32_t requested) {
    return factorSupported(requested) ? requested : kDefaultFactor;
}

// Instantiation class: a shaper for `factor` (throws std::bad_alloc).
inline std::unique_ptr<Shaper> makeShaper(uint32_t maxFrames, uint32_t factor) {
    return std::unique_ptr<Shaper>(new Shaper(maxFrames, factor));
}

}  // namespace chain
}  // namespace klor
