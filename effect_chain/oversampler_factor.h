// The oversampling factors the chain offers, asked of the shaper itself:
// which factors it supports, the latency of each and the largest. A shaper
// that knows only its one fixed factor (`kFactor`, no factor argument)
// supports that factor alone; a shaper with `factorSupported` and
// `latencyFrames(factor)` is asked for each. Latencies are never written
// down here: they change with the filters.
//
//   factorSupported(4)  -> true on either kind of shaper
//   latencyOf(4)        -> AntialiasShaper::latencyFrames(4), or latencyFrames()
//   largestLatency()    -> the most any supported factor adds
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "klor_antialias.h"

namespace klor {
namespace chain {

using Shaper = klor::host::AntialiasShaper;

// The factors a host may ask for, in the order the LV2 port lists them.
constexpr uint32_t kFactors[] = {2, 4, 8, 16};
constexpr uint32_t kDefaultFactor = 4;

namespace detail {

template <typename S, typename = void>
struct TakesFactor : std::false_type {};
template <typename S>
struct TakesFactor<S, std::void_t<decltype(S::factorSupported(uint32_t{4}))>> : std::true_type {};

template <typename S>
bool supports(uint32_t factor) {
    if constexpr (TakesFactor<S>::value) {
        return S::factorSupported(factor);
    } else {
        return factor == S::kFactor;
    }
}

template <typename S>
uint32_t latencyOf(uint32_t factor) {
    if constexpr (TakesFactor<S>::value) {
        return S::latencyFrames(factor);
    } else {
        (void)factor;
        return S::latencyFrames();
    }
}

template <typename S>
std::unique_ptr<S> make(uint32_t maxFrames, uint32_t factor) {
    if constexpr (TakesFactor<S>::value) {
        return std::unique_ptr<S>(new S(maxFrames, factor));
    } else {
        (void)factor;
        return std::unique_ptr<S>(new S(maxFrames));
    }
}

}  // namespace detail

inline bool factorSupported(uint32_t factor) { return detail::supports<Shaper>(factor); }

// Latency of `factor` in whole base-rate frames; factor must be supported.
inline uint32_t latencyOf(uint32_t factor) { return detail::latencyOf<Shaper>(factor); }

// The largest latency of any supported factor.
inline uint32_t largestLatency() {
    uint32_t largest = 0;
    for (uint32_t f : kFactors) {
        if (factorSupported(f) && latencyOf(f) > largest) largest = latencyOf(f);
    }
    return largest;
}

// The supported factor a request means: one of kFactors that is supported,
// else the default. 1 and 0 are not oversampling factors here.
inline uint32_t supportedFactor(uint32_t requested) {
    return factorSupported(requested) ? requested : kDefaultFactor;
}

// Instantiation class: a shaper for `factor` (throws std::bad_alloc).
inline std::unique_ptr<Shaper> makeShaper(uint32_t maxFrames, uint32_t factor) {
    return detail::make<Shaper>(maxFrames, factor);
}

}  // namespace chain
}  // namespace klor
