// The passes of the anti-aliased mode, written once over a lane type and
// compiled once per instruction set (klor_antialias_kernels.h).
//
// Include this file INSIDE an anonymous namespace, after
// "klor_antialias_kernels.h"; it includes nothing itself, so everything here
// has internal linkage in the including file and is built with that file's
// instruction set only.
//
// A lane type L supplies, all static and inline:
//
//   Vec, kWidth           kWidth floats: 4, 8 or 16
//   load, store           a whole vector, unaligned
//   broadcast, zero       one float in every lane; +0 in every lane
//   add, mul              lane by lane, one rounding each
//   zipLow, zipHigh       (a0 b0 a1 b1 ...): lanes 0..W-1, and W..2W-1
//   evens, odds           even lanes of a then b, and odd lanes
//
// One output of a piece: acc = +0; then for j < count / 2, nearest the ends
// first, acc = acc + taps[j] * (in[j] + in[count - 1 - j]); then, for an odd
// count, acc = acc + taps[mid] * in[mid]. A decimator's second piece goes on
// adding into the same acc. kUnroll output vectors are computed side by side
// so the adds of one chain never wait for each other; their loops are
// unrolled (GCC unroll pragmas) and the helpers always inlined, so that every
// acc stays in a register.
//
// What sets the pace at 16 lanes: the windows at in + u W + j straddle two
// cache lines for 15 of every 16 j and then cost two loads, so the loads,
// not the multiplies and adds, are the bottleneck (the same passes reading
// line-aligned addresses run 1.6 times as fast).

constexpr uint32_t kUnroll = 4;

// acc[u] += piece over in + u * W, for u < U.
template <class L, uint32_t U>
__attribute__((always_inline)) inline void accumulate(typename L::Vec (&acc)[U], const PhaseTaps& piece, const float* in) {
    constexpr uint32_t W = L::kWidth;
    const uint32_t pairs = piece.count / 2;
    const float* tail = in + piece.count - 1;
    for (uint32_t j = 0; j < pairs; ++j) {
        const typename L::Vec tap = L::broadcast(piece.taps[j]);
#pragma GCC unroll 8
        for (uint32_t u = 0; u < U; ++u) {
            const typename L::Vec sum = L::add(L::load(in + u * W + j), L::load(tail + u * W - j));
            acc[u] = L::add(acc[u], L::mul(tap, sum));
        }
    }
    if (piece.count % 2) {
        const typename L::Vec tap = L::broadcast(piece.taps[pairs]);
#pragma GCC unroll 8
        for (uint32_t u = 0; u < U; ++u) {
            acc[u] = L::add(acc[u], L::mul(tap, L::load(in + u * W + pairs)));
        }
    }
}

// U vectors of outputs from `first` and, when given, `second`.
template <class L, uint32_t U>
__attribute__((always_inline)) inline void filterVectors(typename L::Vec (&acc)[U], const PhaseTaps& first, const float* a,
                          const PhaseTaps* second, const float* b) {
#pragma GCC unroll 8
    for (uint32_t u = 0; u < U; ++u) acc[u] = L::zero();
    accumulate<L, U>(acc, first, a + first.start);
    if (second) accumulate<L, U>(acc, *second, b + second->start);
}

// Runs step(i, unrolled) over i = 0, S, 2S ... below count, S = U * W for
// whole unrolled steps while they fit, then `single` * W at a time (the last
// step may run past count: see kPassOvershoot).
template <class L, uint32_t kSingle, class Step>
inline void overOutputs(uint32_t count, Step step) {
    constexpr uint32_t W = L::kWidth;
    uint32_t i = 0;
    for (; i + kUnroll * W <= count; i += kUnroll * W) step(i, std::integral_constant<uint32_t, kUnroll>{});
    for (; i < count; i += kSingle * W) step(i, std::integral_constant<uint32_t, kSingle>{});
}

template <class L>
void upsampleLanes(const float* x, float* out, uint32_t n, const PhaseTaps* up) {
    constexpr uint32_t W = L::kWidth;
    overOutputs<L, 1>(n, [&](uint32_t i, auto unroll) {
        constexpr uint32_t U = decltype(unroll)::value;
        typename L::Vec even[U], odd[U];
        filterVectors<L, U>(even, up[0], x + i, nullptr, nullptr);
        filterVectors<L, U>(odd, up[1], x + i, nullptr, nullptr);
#pragma GCC unroll 8
        for (uint32_t u = 0; u < U; ++u) {
            L::store(out + 2 * (i + u * W), L::zipLow(even[u], odd[u]));
            L::store(out + 2 * (i + u * W) + W, L::zipHigh(even[u], odd[u]));
        }
    });
}

template <class L>
void splitPhasesLanes(const float* v, float* even, float* odd, uint32_t count) {
    constexpr uint32_t W = L::kWidth;
    for (uint32_t t = 0; t < count; t += W) {
        const typename L::Vec a = L::load(v + 2 * t);
        const typename L::Vec b = L::load(v + 2 * t + W);
        L::store(even + t, L::evens(a, b));
        L::store(odd + t, L::odds(a, b));
    }
}

template <class L>
void decimateSplitLanes(const float* even, const float* odd, float* outEven, float* outOdd,
                        uint32_t count, const PhaseTaps* down) {
    constexpr uint32_t W = L::kWidth;
    overOutputs<L, 2>(count, [&](uint32_t m, auto unroll) {
        constexpr uint32_t U = decltype(unroll)::value;
        typename L::Vec y[U];
        filterVectors<L, U>(y, down[0], even + m, &down[1], odd + m);
#pragma GCC unroll 8
        for (uint32_t u = 0; u < U; u += 2) {
            L::store(outEven + (m + u * W) / 2, L::evens(y[u], y[u + 1]));
            L::store(outOdd + (m + u * W) / 2, L::odds(y[u], y[u + 1]));
        }
    });
}

template <class L>
void decimateLanes(const float* even, const float* odd, float* out, uint32_t count,
                   const PhaseTaps* down) {
    constexpr uint32_t W = L::kWidth;
    overOutputs<L, 1>(count, [&](uint32_t m, auto unroll) {
        constexpr uint32_t U = decltype(unroll)::value;
        typename L::Vec y[U];
        filterVectors<L, U>(y, down[0], even + m, &down[1], odd + m);
#pragma GCC unroll 8
        for (uint32_t u = 0; u < U; ++u) L::store(out + m + u * W, y[u]);
    });
}

template <class L>
void gatherStereoLanes(const float* in, uint32_t first, float* mono, uint32_t n) {
    constexpr uint32_t W = L::kWidth;
    uint32_t f = 0;
    for (; f + W <= n; f += W) {
        const typename L::Vec a = L::load(in + 2 * f);
        const typename L::Vec b = L::load(in + 2 * f + W);
        L::store(mono + f, first ? L::odds(a, b) : L::evens(a, b));
    }
    for (; f < n; ++f) mono[f] = in[2 * f + first];
}

template <class L>
void scatterStereoLanes(const float* mono, uint32_t first, float* out, uint32_t n) {
    constexpr uint32_t W = L::kWidth;
    uint32_t f = 0;
    for (; f + W <= n; f += W) {
        const typename L::Vec a = L::load(out + 2 * f);
        const typename L::Vec b = L::load(out + 2 * f + W);
        const typename L::Vec mine = L::load(mono + f);
        const typename L::Vec other = first ? L::evens(a, b) : L::odds(a, b);
        const typename L::Vec lo = first ? L::zipLow(other, mine) : L::zipLow(mine, other);
        const typename L::Vec hi = first ? L::zipHigh(other, mine) : L::zipHigh(mine, other);
        L::store(out + 2 * f, lo);
        L::store(out + 2 * f + W, hi);
    }
    for (; f < n; ++f) out[2 * f + first] = mono[f];
}

template <class L>
constexpr Kernels kernelsOf() {
    return Kernels{&upsampleLanes<L>,       &splitPhasesLanes<L>,  &decimateSplitLanes<L>,
                   &decimateLanes<L>,       &gatherStereoLanes<L>, &scatterStereoLanes<L>};
}
