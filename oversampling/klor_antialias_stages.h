// The four filter passes of the anti-aliased mode, for any pair of half-band
// designs (klor_antialias_halfband.h draws the taps): up 2x, up 2x, then
// after the shaping callback down 2x, down 2x. A vector of W lanes (4 for
// SSE2, 8 for AVX2, 16 for AVX-512: the including file's instruction set)
// computes W neighbouring outputs at once. Every lane of every width runs the
// same operations in the same order, so a sample's value never depends on
// the width, nor on where a block starts or ends.
//
// Buffers are linear: a stage's input array starts with the history its
// filter needs and the block follows. The loops run in whole vectors past the
// end of a block into slack every buffer carries (at most 2W outputs of 4x);
// the extra lanes read stale values, finite or not, and are never used.
//
// Op order of one output (never fused, never reassociated):
//   up, filtered phase:  acc = G[0] * (a0 + b0); acc = acc + G[j] * (aj + bj) ...
//   down:                acc = c * centre;      acc = acc + g[j] * (aj + bj) ...
// with G = 2 * g (an upsampler's gain of two folded into its taps) and c = 1/2
// (the last decimator's c and g also carry the chain's gain correction).
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "klor_antialias_halfband.h"

namespace klor {
namespace host {
namespace stages {

// History an upsampler of M pairs needs before its block: 2M - 1 inputs,
// the filter's centre.
constexpr uint32_t upHistory(uint32_t pairs) { return halfband::centre(pairs); }
// History of each phase array of a decimator of M pairs: 2M - 1, the same.
constexpr uint32_t downHistory(uint32_t pairs) { return halfband::centre(pairs); }

template <uint32_t W>
struct Lanes {
    typedef float Vec __attribute__((vector_size(W * sizeof(float))));

    static inline Vec load(const float* p) {
        Vec v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static inline void store(float* p, Vec v) { std::memcpy(p, &v, sizeof v); }
    static inline Vec splat(float s) { return Vec{} + s; }

    // Lanes 0..W-1 of (a0 b0 a1 b1 ...), and lanes W..2W-1.
    template <size_t... I>
    static inline Vec zipLow(Vec a, Vec b, std::index_sequence<I...>) {
        return __builtin_shufflevector(a, b, (I % 2 ? W + I / 2 : I / 2)...);
    }
    template <size_t... I>
    static inline Vec zipHigh(Vec a, Vec b, std::index_sequence<I...>) {
        return __builtin_shufflevector(a, b, (I % 2 ? W + W / 2 + I / 2 : W / 2 + I / 2)...);
    }
    // Even lanes of a then b, and odd lanes.
    template <size_t... I>
    static inline Vec evens(Vec a, Vec b, std::index_sequence<I...>) {
        return __builtin_shufflevector(a, b, (2 * I)...);
    }
    template <size_t... I>
    static inline Vec odds(Vec a, Vec b, std::index_sequence<I...>) {
        return __builtin_shufflevector(a, b, (2 * I + 1)...);
    }
    static constexpr std::make_index_sequence<W> kAll{};
};

// Up by two. `x` holds upHistory(M) samples then `n` new ones; writes 2n
// samples to `out`: out[2i] = sum_j G[j] (x[i+M+j] + x[i+M-1-j]) and
// out[2i+1] = x[i+M].
template <uint32_t W, uint32_t M>
inline void upsample(const float* x, float* out, uint32_t n, const float (&G)[M]) {
    using L = Lanes<W>;
    for (uint32_t i = 0; i < n; i += W) {
        const float* c = x + i + M;
        typename L::Vec acc = L::splat(G[0]) * (L::load(c) + L::load(c - 1));
#pragma GCC unroll 16
        for (uint32_t j = 1; j < M; ++j) {
            acc = acc + L::splat(G[j]) * (L::load(c + j) + L::load(c - 1 - j));
        }
        const typename L::Vec held = L::load(c);
        L::store(out + 2 * i, L::zipLow(acc, held, L::kAll));
        L::store(out + 2 * i + W, L::zipHigh(acc, held, L::kAll));
    }
}

// Splits 2 * `count` interleaved samples into `count` even and `count` odd.
template <uint32_t W>
inline void splitPhases(const float* v, float* even, float* odd, uint32_t count) {
    using L = Lanes<W>;
    for (uint32_t t = 0; t < count; t += W) {
        const typename L::Vec a = L::load(v + 2 * t);
        const typename L::Vec b = L::load(v + 2 * t + W);
        L::store(even + t, L::evens(a, b, L::kAll));
        L::store(odd + t, L::odds(a, b, L::kAll));
    }
}

// One decimator output vector from phase arrays: centre array `mid` and pair
// array `side`, both offset so index 0 is this vector's first output:
// acc = centre * mid[0] + sum_j g[j] (side[1+j] + side[-j]).
template <uint32_t W, uint32_t M>
inline typename Lanes<W>::Vec decimateVector(const float* mid, const float* side, float centre,
                                             const float (&g)[M]) {
    using L = Lanes<W>;
    typename L::Vec acc = L::splat(centre) * L::load(mid);
#pragma GCC unroll 16
    for (uint32_t j = 0; j < M; ++j) {
        acc = acc + L::splat(g[j]) * (L::load(side + 1 + j) + L::load(side - j));
    }
    return acc;
}

// Down by two keeping the even phase (the decimator's delay 2M - 1 lands on
// odd inputs): y[m] = 0.5 odd[m+M-1] + sum_j g[j] (even[m+M+j] + even[m+M-1-j]),
// with `even`, `odd` each holding downHistory(M) samples then the block's.
// Writes y split into its own even and odd phases, for the next decimator.
template <uint32_t W, uint32_t M>
inline void decimateEvenPhaseSplit(const float* even, const float* odd, float* outEven,
                                   float* outOdd, uint32_t count, const float (&g)[M]) {
    using L = Lanes<W>;
    for (uint32_t m = 0; m < count; m += 2 * W) {
        const typename L::Vec a = decimateVector<W>(odd + m + M - 1, even + m + M - 1, 0.5f, g);
        const typename L::Vec b =
            decimateVector<W>(odd + m + W + M - 1, even + m + W + M - 1, 0.5f, g);
        L::store(outEven + m / 2, L::evens(a, b, L::kAll));
        L::store(outOdd + m / 2, L::odds(a, b, L::kAll));
    }
}

// Down by two keeping the odd phase, with the taps (centre c, pairs g) of
// the last decimator, which also carry the whole chain's correction of gain:
// y[m] = c even[m+M] + sum_j g[j] (odd[m+M+j] + odd[m+M-1-j]).
template <uint32_t W, uint32_t M>
inline void decimateOddPhase(const float* even, const float* odd, float* out, uint32_t count,
                             float centre, const float (&g)[M]) {
    using L = Lanes<W>;
    for (uint32_t m = 0; m < count; m += W) {
        L::store(out + m, decimateVector<W>(even + m + M, odd + m + M - 1, centre, g));
    }
}

// Channel `first` (0 or 1) of `n` interleaved stereo frames into a mono
// block, and back: the other channel of `out` keeps its samples. Whole
// vectors first, the rest one by one: the caller's buffers have no slack.
template <uint32_t W>
inline void gatherStereo(const float* in, uint32_t first, float* mono, uint32_t n) {
    using L = Lanes<W>;
    uint32_t f = 0;
    for (; f + W <= n; f += W) {
        const typename L::Vec a = L::load(in + 2 * f);
        const typename L::Vec b = L::load(in + 2 * f + W);
        L::store(mono + f, first ? L::odds(a, b, L::kAll) : L::evens(a, b, L::kAll));
    }
    for (; f < n; ++f) mono[f] = in[2 * f + first];
}

template <uint32_t W>
inline void scatterStereo(const float* mono, uint32_t first, float* out, uint32_t n) {
    using L = Lanes<W>;
    uint32_t f = 0;
    for (; f + W <= n; f += W) {
        const typename L::Vec a = L::load(out + 2 * f);
        const typename L::Vec b = L::load(out + 2 * f + W);
        const typename L::Vec mine = L::load(mono + f);
        if (first) {
            const typename L::Vec other = L::evens(a, b, L::kAll);
            L::store(out + 2 * f, L::zipLow(other, mine, L::kAll));
            L::store(out + 2 * f + W, L::zipHigh(other, mine, L::kAll));
        } else {
            const typename L::Vec other = L::odds(a, b, L::kAll);
            L::store(out + 2 * f, L::zipLow(mine, other, L::kAll));
            L::store(out + 2 * f + W, L::zipHigh(mine, other, L::kAll));
        }
    }
    for (; f < n; ++f) out[2 * f + first] = mono[f];
}

}  // namespace stages
}  // namespace host
}  // namespace klor
