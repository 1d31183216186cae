// SSE2's lane type: four float lanes, the x86-64 baseline. One of the three
// lane types (simd_lanes_sse2.h, _avx2.h, _avx512.h) that every kernel
// family of the project is written over; see README.md for the operations
// and the rule for including them.
//
// Include INSIDE an anonymous namespace, after <emmintrin.h> and
// <cstdint>, in a file compiled for SSE2 only.
#pragma once

struct Sse2Lanes {
    using Vec = __m128;    // 4 floats
    using IVec = __m128i;  // 4 int32, lane for lane with Vec
    using DVec = __m128d;  // 2 doubles: half a Vec, widened
    using Select = __m128;  // all ones in a selected lane

    static constexpr int kWidth = 4;
    static constexpr bool kMaskedMemory = false;

    static Vec load(const float* from) { return _mm_loadu_ps(from); }
    static void store(float* to, Vec v) { _mm_storeu_ps(to, v); }
    static void storeInts(int32_t* to, IVec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v); }

    // Bit i -> lane i all ones: spread the bits, compare with each lane's bit.
    static Select select(uint32_t bits) {
        const __m128i lane = _mm_set_epi32(8, 4, 2, 1);
        const __m128i spread = _mm_and_si128(_mm_set1_epi32(static_cast<int>(bits)), lane);
        return _mm_castsi128_ps(_mm_cmpeq_epi32(spread, lane));
    }

    static Vec broadcast(float value) { return _mm_set1_ps(value); }
    static Vec broadcastBits(uint32_t bits) {
        return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(bits)));
    }
    static Vec mul(Vec a, Vec b) { return _mm_mul_ps(a, b); }
    static Vec add(Vec a, Vec b) { return _mm_add_ps(a, b); }
    static Vec bitAnd(Vec a, Vec b) { return _mm_and_ps(a, b); }
    static Vec div(Vec a, Vec b) { return _mm_div_ps(a, b); }
    // The second operand where either is NaN, as MINPS / MAXPS do.
    static Vec min(Vec a, Vec b) { return _mm_min_ps(a, b); }
    static Vec max(Vec a, Vec b) { return _mm_max_ps(a, b); }

    // No blend instruction before SSE4.1: and, and-not, or.
    static Vec divSelected(Select lanes, Vec p, Vec q, Vec keep) {
        return _mm_or_ps(_mm_and_ps(lanes, _mm_div_ps(p, q)), _mm_andnot_ps(lanes, keep));
    }

    // Comparisons: `orderedLess` false for NaN, `greaterOrUnordered` true.
    static Select ordered(Vec x) { return _mm_cmpord_ps(x, x); }
    static Select orderedLess(Vec a, Vec b) { return _mm_cmplt_ps(a, b); }
    static Select greaterOrUnordered(Vec a, Vec b) { return _mm_cmpnle_ps(a, b); }
    // x in selected lanes, +0 elsewhere.
    static Vec keep(Select lanes, Vec x) { return _mm_and_ps(x, lanes); }
    // counter + 1 in selected lanes (an all-ones lane is -1).
    static IVec countIf(IVec counter, Select lanes) {
        return _mm_sub_epi32(counter, _mm_castps_si128(lanes));
    }
    static IVec zeroInts() { return _mm_setzero_si128(); }

    // Rounded by MXCSR (CVTPS2DQ), then shifted left by `count`.
    static IVec roundShifted(Vec x, int count) {
        return _mm_sll_epi32(_mm_cvtps_epi32(x), _mm_cvtsi32_si128(count));
    }

    // Double precision over half a vector.
    static DVec broadcastDouble(double value) { return _mm_set1_pd(value); }
    static DVec zeroDoubles() { return _mm_setzero_pd(); }
    static DVec lowHalf(Vec x) { return _mm_cvtps_pd(x); }
    static DVec highHalf(Vec x) { return _mm_cvtps_pd(_mm_movehl_ps(x, x)); }
    static DVec mulDoubles(DVec a, DVec b) { return _mm_mul_pd(a, b); }
    static DVec addDoubles(DVec a, DVec b) { return _mm_add_pd(a, b); }
    static DVec minDoubles(DVec a, DVec b) { return _mm_min_pd(a, b); }
    static DVec maxDoubles(DVec a, DVec b) { return _mm_max_pd(a, b); }
    // Both halves rounded by MXCSR (CVTPD2DQ), joined, shifted by `count`.
    static IVec roundShiftedHalves(DVec low, DVec high, int count) {
        const __m128i joined = _mm_unpacklo_epi64(_mm_cvtpd_epi32(low), _mm_cvtpd_epi32(high));
        return _mm_sll_epi32(joined, _mm_cvtsi32_si128(count));
    }

    // Lanes out, in lane order, for reductions done in scalar code.
    static void spillFloats(float* to, Vec v) { _mm_storeu_ps(to, v); }
    static void spillCounts(uint32_t* to, IVec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v); }
    static void spillDoubles(double* to, DVec v) { _mm_storeu_pd(to, v); }
};
