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
//   window(line, offset)  load(line + offset), for a filter's input window;
//                         `line` is on a 64-byte line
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
// What sets the pace at 16 lanes: the windows at line + u W + j straddle
// two cache lines for 15 of every 16 j, and such a load costs about as much
// as two (the same passes reading line-aligned addresses run 1.6 times as
// fast; building windows from aligned lines with a permute, or from two
// halves, runs slower still). So stage 1, the longest filter, loads each
// window once for two pairs: its upsampler computes both phases in one pass
// (accumulateSharedTail) and its decimator y[2t] and y[2t + 1] together
// (accumulateTwoOutputs). The half-bands, 2 to 5 pairs, gained nothing from
// either (the split they need costs what it saves) and run accumulate().

constexpr uint32_t kUnroll = 4;

// acc[u] += piece over line + u * W, for u < U; `line` on a 64-byte line.
template <class L, uint32_t U>
__attribute__((always_inline)) inline void accumulate(typename L::Vec (&acc)[U], const PhaseTaps& piece, const float* line) {
    constexpr int32_t W = L::kWidth;
    const int32_t pairs = static_cast<int32_t>(piece.count / 2);
    const int32_t head = piece.start;
    const int32_t tail = piece.start + static_cast<int32_t>(piece.count) - 1;
    for (int32_t j = 0; j < pairs; ++j) {
        const typename L::Vec tap = L::broadcast(piece.taps[j]);
#pragma GCC unroll 8
        for (int32_t u = 0; u < static_cast<int32_t>(U); ++u) {
            const typename L::Vec sum =
                L::add(L::window(line, head + u * W + j), L::window(line, tail + u * W - j));
            acc[u] = L::add(acc[u], L::mul(tap, sum));
        }
    }
    if (piece.count % 2) {
        const typename L::Vec tap = L::broadcast(piece.taps[pairs]);
#pragma GCC unroll 8
        for (int32_t u = 0; u < static_cast<int32_t>(U); ++u) {
            acc[u] = L::add(acc[u], L::mul(tap, L::window(line, head + u * W + pairs)));
        }
    }
}

// U vectors of outputs from `first` over a and, when given, `second` over b.
template <class L, uint32_t U>
__attribute__((always_inline)) inline void filterVectors(typename L::Vec (&acc)[U], const PhaseTaps& first, const float* a,
                          const PhaseTaps* second, const float* b) {
#pragma GCC unroll 8
    for (uint32_t u = 0; u < U; ++u) acc[u] = L::zero();
    accumulate<L, U>(acc, first, a);
    if (second) accumulate<L, U>(acc, *second, b);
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

// Stage 1's two up phases end on the same input and the odd one starts one
// later: p0 = 2P taps from x[s], p1 = 2P - 1 taps from x[s + 1]. So p1's
// pair j is (x[s + 1 + j], tail - j) and its middle is tail - (P - 1): the
// loads of p0's pair j + 1 front and of its pair j tail. One pass computes
// both with half the loads, each acc in the order of accumulate().
constexpr bool sharesTail(const PhaseTaps& p0, const PhaseTaps& p1) {
    return p0.count % 2 == 0 && p1.count + 1 == p0.count && p1.start == p0.start + 1;
}

template <class L, uint32_t U>
__attribute__((always_inline)) inline void accumulateSharedTail(typename L::Vec (&a)[U], typename L::Vec (&b)[U],
                                                                const PhaseTaps& p0, const PhaseTaps& p1,
                                                                const float* line) {
    using Vec = typename L::Vec;
    constexpr int32_t W = L::kWidth;
    const int32_t last = static_cast<int32_t>(p0.count / 2) - 1;
    const int32_t head = p0.start;
    const int32_t tail = p0.start + static_cast<int32_t>(p0.count) - 1;
    Vec f[U];
#pragma GCC unroll 8
    for (int32_t u = 0; u < static_cast<int32_t>(U); ++u) {
        a[u] = L::zero();
        b[u] = L::zero();
        f[u] = L::window(line, head + u * W);
    }
    for (int32_t j = 0; j < last; ++j) {
        const Vec tap0 = L::broadcast(p0.taps[j]);
        const Vec tap1 = L::broadcast(p1.taps[j]);
#pragma GCC unroll 8
        for (int32_t u = 0; u < static_cast<int32_t>(U); ++u) {
            const Vec t = L::window(line, tail + u * W - j);
            const Vec next = L::window(line, head + u * W + j + 1);
            a[u] = L::add(a[u], L::mul(tap0, L::add(f[u], t)));
            b[u] = L::add(b[u], L::mul(tap1, L::add(next, t)));
            f[u] = next;
        }
    }
    const Vec tap0 = L::broadcast(p0.taps[last]);
    const Vec tap1 = L::broadcast(p1.taps[last]);
#pragma GCC unroll 8
    for (int32_t u = 0; u < static_cast<int32_t>(U); ++u) {
        const Vec t = L::window(line, tail + u * W - last);
        a[u] = L::add(a[u], L::mul(tap0, L::add(f[u], t)));
        b[u] = L::add(b[u], L::mul(tap1, t));
    }
}

template <class L>
void upsampleLanes(const float* x, float* out, uint32_t n, const PhaseTaps* up) {
    constexpr uint32_t W = L::kWidth;
    overOutputs<L, 1>(n, [&](uint32_t i, auto unroll) {
        constexpr uint32_t U = decltype(unroll)::value;
        typename L::Vec even[U], odd[U];
        if (sharesTail(up[0], up[1])) {
            accumulateSharedTail<L, U>(even, odd, up[0], up[1], x + i);
        } else {
            filterVectors<L, U>(even, up[0], x + i, nullptr, nullptr);
            filterVectors<L, U>(odd, up[1], x + i, nullptr, nullptr);
        }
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

// One piece of the final decimator for the outputs y[2t] (ev) and y[2t + 1]
// (od) at once, t = t0 + u W + lane. With a_k the window of x[2t + start +
// k], an input split by parity into x0[t] = x[2t] and x1[t] = x[2t + 1]:
//
//   ev pair j: a_j + a_{c-1-j}        od pair j: a_{j+1} + a_{c-j}
//
// od's front is ev's next front and od's tail is ev's previous tail, so each
// step loads two windows for two pairs, not four. Middle of an odd count
// c = 2P + 1: a_P for ev, a_{P+1} = a_{c-P} for od. Each acc runs the
// adds of accumulate() in its order.
template <class L, uint32_t U>
__attribute__((always_inline)) inline void accumulateTwoOutputs(typename L::Vec (&ev)[U], typename L::Vec (&od)[U],
                                                                const PhaseTaps& piece, const float* x0,
                                                                const float* x1) {
    using Vec = typename L::Vec;
    constexpr int32_t W = L::kWidth;
    const int32_t c = static_cast<int32_t>(piece.count);
    const int32_t pairs = c / 2;
    // a_k for vector u: parity (start + k) picks the array, the rest its offset.
    auto a = [&](int32_t k, int32_t u) {
        const int32_t at = piece.start + k;
        return L::window((at & 1) ? x1 : x0, (at >> 1) + u * W);
    };
    Vec front[U], back[U];
#pragma GCC unroll 8
    for (int32_t u = 0; u < static_cast<int32_t>(U); ++u) {
        front[u] = a(0, u);
        back[u] = a(c, u);
    }
    for (int32_t j = 0; j < pairs; ++j) {
        const Vec tap = L::broadcast(piece.taps[j]);
#pragma GCC unroll 8
        for (int32_t u = 0; u < static_cast<int32_t>(U); ++u) {
            const Vec next = a(j + 1, u);
            const Vec tail = a(c - 1 - j, u);
            ev[u] = L::add(ev[u], L::mul(tap, L::add(front[u], tail)));
            od[u] = L::add(od[u], L::mul(tap, L::add(next, back[u])));
            front[u] = next;
            back[u] = tail;
        }
    }
    if (c % 2) {
        const Vec tap = L::broadcast(piece.taps[pairs]);
#pragma GCC unroll 8
        for (int32_t u = 0; u < static_cast<int32_t>(U); ++u) {
            ev[u] = L::add(ev[u], L::mul(tap, front[u]));
            od[u] = L::add(od[u], L::mul(tap, back[u]));
        }
    }
}

// x[-2 half .. 2 end) split by parity into x0, x1 [-half .. end).
template <class L>
inline void splitFrom(const float* x, float* x0, float* x1, int32_t half, int32_t end) {
    constexpr int32_t W = L::kWidth;
    for (int32_t t = -half; t < end; t += W) {
        const typename L::Vec lo = L::load(x + 2 * t);
        const typename L::Vec hi = L::load(x + 2 * t + W);
        L::store(x0 + t, L::evens(lo, hi));
        L::store(x1 + t, L::odds(lo, hi));
    }
}

template <class L>
void decimateLanes(const float* even, const float* odd, float* out, uint32_t count,
                   const PhaseTaps* down, float* scratch) {
    constexpr uint32_t W = L::kWidth;
    const uint32_t history = static_cast<uint32_t>(-(down[0].start < down[1].start ? down[0].start : down[1].start));
    const int32_t half = static_cast<int32_t>(decimateHalfHistory(history));
    const uint32_t stride = decimateHalfStride(count, history);
    float* q[4];
    for (uint32_t i = 0; i < 4; ++i) q[i] = scratch + i * stride + half;
    // Windows reach below ceil(count / 2) + 2W: split that far, whole vectors.
    const int32_t end = static_cast<int32_t>((count + 1) / 2 + 2 * W);
    splitFrom<L>(even, q[0], q[1], half, end);
    splitFrom<L>(odd, q[2], q[3], half, end);
    overOutputs<L, 1>((count + 1) / 2, [&](uint32_t t, auto unroll) {
        constexpr uint32_t U = decltype(unroll)::value;
        typename L::Vec ev[U], od[U];
#pragma GCC unroll 8
        for (uint32_t u = 0; u < U; ++u) ev[u] = od[u] = L::zero();
        accumulateTwoOutputs<L, U>(ev, od, down[0], q[0] + t, q[1] + t);
        accumulateTwoOutputs<L, U>(ev, od, down[1], q[2] + t, q[3] + t);
#pragma GCC unroll 8
        for (uint32_t u = 0; u < U; ++u) {
            L::store(out + 2 * (t + u * W), L::zipLow(ev[u], od[u]));
            L::store(out + 2 * (t + u * W) + W, L::zipHigh(ev[u], od[u]));
        }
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
