// The statistics kernel, written once over a lane type (src/simd/
// simd_lanes_*.h) and compiled once per instruction set.
//
// Include INSIDE an anonymous namespace of klorfx, after <type_traits>,
// <utility>, the lane type and "fx_signal_stats.h"; it includes nothing
// itself, so the templates have internal linkage in the including file and
// are built with its flags only.
//
// Per lane, with m = |x|:
//   peak   = max(m, peak)   max keeps its second operand when m is NaN,
//                           the scalar rule "NaN never raises the peak"
//   beyond += (m > 1 or NaN), i.e. !(m <= 1)
//   finite += (m < inf), which leaves out NaN and +-inf
//   sum    += m * m in double where m is finite (0 elsewhere); a float
//             squared is exact in double, subnormals included
// Two vectors a step, each with its own accumulators (the low and high
// halves of its squares in two), keep the max and add chains out of each
// other's latency. Lane counters are 32-bit: a call takes at most
// kStatsRun samples, so no lane can count past 2^30.
#pragma once

// Across the lanes of the two vectors of a step: by spilling them and
// adding in lane order (the sum from 0.0), unless the lane type has its
// own reductions (sumAcross, maxAcross, countAcross), which are then used.
template <class L, class = void>
struct Across {
    using Vec = typename L::Vec;
    using IVec = typename L::IVec;
    using DVec = typename L::DVec;
    static constexpr int kWidth = L::kWidth;

    // Every lane is >= +0 and none is NaN, so the order does not matter.
    static float max(Vec a, Vec b, float start) {
        float lanes[2 * kWidth];
        L::spillFloats(lanes, a);
        L::spillFloats(lanes + kWidth, b);
        for (float lane : lanes) start = lane > start ? lane : start;
        return start;
    }
    static uint64_t count(IVec a, IVec b) {
        uint32_t lanes[2 * kWidth];
        L::spillCounts(lanes, a);
        L::spillCounts(lanes + kWidth, b);
        uint64_t total = 0;
        for (uint32_t lane : lanes) total += lane;
        return total;
    }
    static double sum(DVec a, DVec b, DVec c, DVec d) {
        constexpr int kHalf = kWidth / 2;
        double lanes[4 * kHalf];
        L::spillDoubles(lanes, a);
        L::spillDoubles(lanes + kHalf, b);
        L::spillDoubles(lanes + 2 * kHalf, c);
        L::spillDoubles(lanes + 3 * kHalf, d);
        double total = 0.0;
        for (double lane : lanes) total += lane;
        return total;
    }
};

template <class L>
struct Across<L, std::void_t<decltype(L::sumAcross(std::declval<typename L::DVec>(),
                                                   std::declval<typename L::DVec>(),
                                                   std::declval<typename L::DVec>(),
                                                   std::declval<typename L::DVec>()))>> {
    using Vec = typename L::Vec;
    using IVec = typename L::IVec;
    using DVec = typename L::DVec;

    static float max(Vec a, Vec b, float start) {
        const float lanes = L::maxAcross(L::max(a, b));
        return lanes > start ? lanes : start;
    }
    static uint64_t count(IVec a, IVec b) {
        return uint64_t{L::countAcross(a)} + uint64_t{L::countAcross(b)};
    }
    static double sum(DVec a, DVec b, DVec c, DVec d) { return L::sumAcross(a, b, c, d); }
};

// One vector's share of a step, with its own accumulators.
template <class L>
struct LaneTotals {
    using Vec = typename L::Vec;
    using DVec = typename L::DVec;

    Vec peak;
    typename L::IVec beyond = L::zeroInts();
    typename L::IVec finite = L::zeroInts();
    DVec sumLow = L::zeroDoubles();  // squares of the low half of the lanes
    DVec sumHigh = L::zeroDoubles();

    explicit LaneTotals(float start) : peak(L::broadcast(start)) {}

    // The two vectors of a step, statement by statement in turn, so that
    // the compiler schedules the two chains side by side.
    static void addPair(LaneTotals& a, LaneTotals& b, Vec xa, Vec xb, Vec magnitude, Vec one,
                        Vec infinity) {
        const Vec ma = L::bitAnd(xa, magnitude);
        const Vec mb = L::bitAnd(xb, magnitude);
        a.peak = L::max(ma, a.peak);
        b.peak = L::max(mb, b.peak);
        a.beyond = L::countIf(a.beyond, L::greaterOrUnordered(ma, one));
        b.beyond = L::countIf(b.beyond, L::greaterOrUnordered(mb, one));
        const auto finiteA = L::orderedLess(ma, infinity);  // Select, or an opmask
        const auto finiteB = L::orderedLess(mb, infinity);
        a.finite = L::countIf(a.finite, finiteA);
        b.finite = L::countIf(b.finite, finiteB);
        const Vec keptA = L::keep(finiteA, ma);
        const Vec keptB = L::keep(finiteB, mb);
        a.addSquares(L::lowHalf(keptA), L::highHalf(keptA));
        b.addSquares(L::lowHalf(keptB), L::highHalf(keptB));
    }

    void addSquares(DVec low, DVec high) {
        sumLow = L::addDoubles(sumLow, L::mulDoubles(low, low));
        sumHigh = L::addDoubles(sumHigh, L::mulDoubles(high, high));
    }
};

// Two LaneTotals in named variables, not an array indexed in a loop: the
// compiler keeps them in registers only when it can see each one.
template <class L>
void accumulateLanes(const float* samples, size_t count, StatsTotals& totals) {
    using Vec = typename L::Vec;
    constexpr int kWidth = L::kWidth;
    const Vec magnitude = L::broadcastBits(0x7FFFFFFFu);
    const Vec one = L::broadcast(1.0f);
    const Vec infinity = L::broadcastBits(0x7F800000u);
    LaneTotals<L> first(totals.peak);
    LaneTotals<L> second(totals.peak);
    for (size_t i = 0; i < count; i += 2 * kWidth) {
        LaneTotals<L>::addPair(first, second, L::load(samples + i), L::load(samples + i + kWidth),
                               magnitude, one, infinity);
    }
    totals.peak = Across<L>::max(first.peak, second.peak, totals.peak);
    totals.beyond += Across<L>::count(first.beyond, second.beyond);
    totals.nonFinite += count - Across<L>::count(first.finite, second.finite);
    totals.sumSquares += Across<L>::sum(first.sumLow, first.sumHigh, second.sumLow, second.sumHigh);
}
