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
// One output of a piece, its order fixed by the piece alone (never by the
// width), so every width gives the same bits. With P = count / 2 pairs,
// pair j adding the mirrored inputs in[j] + in[count - 1 - j]:
//
//   acc = +0
//   for r = 0 .. 15, for c = 0, 1, ... while j = 16c + r < P:
//       acc = acc + taps[j] * (in[j] + in[count - 1 - j])
//   for an odd count: acc = acc + taps[P] * in[P]
//
// so pairs go 0, 16, 1, 17, ... (up to 16 pairs: simply 0, 1, 2, ...). A
// decimator's second piece goes on adding into the same acc. kUnroll output
// vectors are computed side by side, their loops unrolled (GCC unroll
// pragmas) and the helpers always inlined, so every acc stays in a register.
//
// Why that order: the inputs of output vector u at pair j start at
// in + u W + j and end at in + u W + count - 1 - j, loads that straddle two
// cache lines for 15 of every 16 offsets at 16 lanes and then cost two. For
// one r, the left window of (u, c) is the one of (u + 16/W, c - 1), and the
// right window of (u, c) the one of (u - 16/W, c - 1); each is loaded once
// and used for every c, which for stage 1 (20 pairs, two chunks) takes a
// fifth of the loads off.

template <class L>
constexpr uint32_t kUnroll = L::kWidth == 16 ? 8 : 4;  // as the registers allow
constexpr uint32_t kChunk = 16;                           // pairs per c, any width

// acc[u] += piece over in + u * W, u < U, for pieces of up to kChunk * C
// pairs. Loads every window an r may use, unused ones included, never below
// `in` and at most 31 floats past the last input a tap reaches (into the
// slack the caller provides).
template <class L, uint32_t U, uint32_t C>
__attribute__((always_inline)) inline void accumulateChunks(typename L::Vec (&acc)[U],
                                                            const PhaseTaps& piece,
                                                            const float* in) {
    constexpr uint32_t W = L::kWidth;
    constexpr uint32_t kStride = kChunk / W;  // output vectors per chunk
    constexpr uint32_t kWindows = U + kStride * (C - 1);
    const uint32_t pairs = piece.count / 2;
    const uint32_t rounds = pairs < kChunk ? pairs : kChunk;
    for (uint32_t r = 0; r < rounds; ++r) {
        // left[u + kStride c] starts at in + u W + 16 c + r; right[u - kStride c
        // + kStride (C - 1)] at in + u W + count - 1 - 16 c - r.
        const float* leftBase = in + r;
        const float* rightBase = in + piece.count - 1 - r - kChunk * (C - 1);
        typename L::Vec left[kWindows], right[kWindows];
#pragma GCC unroll 32
        for (uint32_t k = 0; k < kWindows; ++k) {
            left[k] = L::load(leftBase + k * W);
            right[k] = L::load(rightBase + k * W);
        }
#pragma GCC unroll 4
        for (uint32_t c = 0; c < C; ++c) {
            // Not a break: with c a constant in each unrolled copy, the
            // windows stay in registers.
            if (kChunk * c + r < pairs) {
                const typename L::Vec tap = L::broadcast(piece.taps[kChunk * c + r]);
#pragma GCC unroll 16
                for (uint32_t u = 0; u < U; ++u) {
                    const typename L::Vec sum =
                        L::add(left[u + kStride * c], right[u + kStride * (C - 1 - c)]);
                    acc[u] = L::add(acc[u], L::mul(tap, sum));
                }
            }
        }
    }
    if (piece.count % 2) {
        const typename L::Vec tap = L::broadcast(piece.taps[pairs]);
#pragma GCC unroll 16
        for (uint32_t u = 0; u < U; ++u) {
            acc[u] = L::add(acc[u], L::mul(tap, L::load(in + u * W + pairs)));
        }
    }
}

template <class L, uint32_t U>
__attribute__((always_inline)) inline void accumulate(typename L::Vec (&acc)[U],
                                                      const PhaseTaps& piece, const float* in) {
    static_assert(kMaxPhaseTaps / 2 <= 2 * kChunk, "written for up to two chunks of pairs");
    if (piece.count / 2 > kChunk) {
        accumulateChunks<L, U, 2>(acc, piece, in);
    } else {
        accumulateChunks<L, U, 1>(acc, piece, in);
    }
}

// U vectors of outputs from `first` and, when given, `second`.
template <class L, uint32_t U>
__attribute__((always_inline)) inline void filterVectors(typename L::Vec (&acc)[U], const PhaseTaps& first, const float* a,
                          const PhaseTaps* second, const float* b) {
#pragma GCC unroll 16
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
    constexpr uint32_t U = kUnroll<L>;
    for (; i + U * W <= count; i += U * W) step(i, std::integral_constant<uint32_t, U>{});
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
#pragma GCC unroll 16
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
#pragma GCC unroll 16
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
#pragma GCC unroll 16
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
