// The quantiser's vector loops, written once over a lane type
// (src/simd/simd_lanes_*.h) and compiled once per instruction set.
//
// Include INSIDE an anonymous namespace of klorfx, after the lane type and
// "fx_quantise_kernels.h"; it includes nothing itself, so every template
// here has internal linkage in the including file and is built with that
// file's flags only.
//
// Per vector: NaN -> +0 (an ordered compare as a mask), scale, clip (max
// with the lowest bound first, then min with the highest), round by MXCSR,
// shift. Single precision takes two vectors a step, which keeps two
// dependency chains apart; double precision widens the two halves of one
// float vector.
#pragma once

template <class L>
size_t quantiseSingleLanes(const QuantiseLimits& limits, const float* in, int32_t* out,
                           size_t count) {
    using Vec = typename L::Vec;
    const Vec scale = L::broadcast(static_cast<float>(limits.scale));
    const Vec lowest = L::broadcast(static_cast<float>(limits.lowest));
    const Vec highest = L::broadcast(static_cast<float>(limits.highest));
    const int shift = limits.shift;  // a local: the int32 stores could alias the field
    constexpr size_t kWidth = static_cast<size_t>(L::kWidth);
    constexpr size_t kStep = 2 * kWidth;
    const size_t whole = count / kStep * kStep;
    for (size_t i = 0; i < whole; i += kStep) {
        for (size_t h = 0; h < kStep; h += kWidth) {
            const Vec x = L::load(in + i + h);
            const Vec v = L::mul(L::keep(L::ordered(x), x), scale);
            const Vec clipped = L::min(L::max(v, lowest), highest);
            L::storeInts(out + i + h, L::roundShifted(clipped, shift));
        }
    }
    return whole;
}

template <class L>
size_t quantiseWideLanes(const QuantiseLimits& limits, const float* in, int32_t* out,
                         size_t count) {
    using DVec = typename L::DVec;
    const DVec scale = L::broadcastDouble(limits.scale);
    const DVec lowest = L::broadcastDouble(limits.lowest);
    const DVec highest = L::broadcastDouble(limits.highest);
    const int shift = limits.shift;  // a local: the int32 stores could alias the field
    constexpr size_t kWidth = static_cast<size_t>(L::kWidth);
    const size_t whole = count / kWidth * kWidth;
    for (size_t i = 0; i < whole; i += kWidth) {
        const typename L::Vec x = L::load(in + i);
        const typename L::Vec ordered = L::keep(L::ordered(x), x);
        const DVec low = L::mulDoubles(L::lowHalf(ordered), scale);
        const DVec high = L::mulDoubles(L::highHalf(ordered), scale);
        const DVec lowClipped = L::minDoubles(L::maxDoubles(low, lowest), highest);
        const DVec highClipped = L::minDoubles(L::maxDoubles(high, lowest), highest);
        L::storeInts(out + i, L::roundShiftedHalves(lowClipped, highClipped, shift));
    }
    return whole;
}
