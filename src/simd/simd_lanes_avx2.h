// AVX2's lane type: eight float lanes (see simd_lanes_sse2.h and README.md).
//
// Include INSIDE an anonymous namespace, after <immintrin.h> and <cstdint>,
// in a file compiled with -mavx2 (a *_avx2.cpp file).
#pragma once

// Wraps AVX2 intrinsics as static functions over eight float lanes, with matching int32 lanes in
// IVec and double work done four lanes at a time. Selections are float vectors holding all ones in
// a selected lane, so they can be ANDed or blended directly. Double work takes a Vec apart with
// lowHalf and highHalf, and roundShiftedHalves joins the two halves back into eight int32 lanes in
// their original order.
struct Avx2Lanes {
    using Vec = __m256;
    using IVec = __m256i;
    using DVec = __m256d;   // 4 doubles
    using Select = __m256;  // all ones in a selected lane

    static constexpr int kWidth = 8;
    // False because this type has no loadLanes, storeLanes or firstLanes.
    static constexpr bool kMaskedMemory = false;

    static Vec load(const float* from) { return _mm256_loadu_ps(from); }
    static void store(float* to, Vec v) { _mm256_storeu_ps(to, v); }
    static void storeInts(int32_t* to, IVec v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), v);
    }

    // Bit i -> lane i all ones.
    static Select select(uint32_t bits) {
        // Bits 5 select lanes 0 and 2: the AND leaves 1 and 4 there, matching lane, and 0
        // elsewhere.
        const __m256i lane = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        const __m256i spread = _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), lane);
        return _mm256_castsi256_ps(_mm256_cmpeq_epi32(spread, lane));
    }

    static Vec broadcast(float value) { return _mm256_set1_ps(value); }
    static Vec broadcastBits(uint32_t bits) {
        return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(bits)));
    }
    static Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
    static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
    static Vec bitAnd(Vec a, Vec b) { return _mm256_and_ps(a, b); }
    static Vec div(Vec a, Vec b) { return _mm256_div_ps(a, b); }
    static Vec min(Vec a, Vec b) { return _mm256_min_ps(a, b); }
    static Vec max(Vec a, Vec b) { return _mm256_max_ps(a, b); }

    // blendv picks by each lane's sign bit and moves the other lane's bits
    // untouched.
    static Vec divSelected(Select lanes, Vec p, Vec q, Vec keep) {
        // Every lane is divided, so a zero divisor in an unselected lane still computes; its
        // quotient is then discarded.
        return _mm256_blendv_ps(keep, _mm256_div_ps(p, q), lanes);
    }

    // A lane compares ordered with itself unless it is NaN.
    static Select ordered(Vec x) { return _mm256_cmp_ps(x, x, _CMP_ORD_Q); }
    static Select orderedLess(Vec a, Vec b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    // True when a > b or when either operand is NaN.
    static Select greaterOrUnordered(Vec a, Vec b) { return _mm256_cmp_ps(a, b, _CMP_NLE_UQ); }
    // Unselected lanes become +0.0.
    static Vec keep(Select lanes, Vec x) { return _mm256_and_ps(x, lanes); }
    static IVec countIf(IVec counter, Select lanes) {
        // A selected lane is all ones, -1 as int32, so subtracting it adds 1.
        return _mm256_sub_epi32(counter, _mm256_castps_si256(lanes));
    }
    static IVec zeroInts() { return _mm256_setzero_si256(); }

    static IVec roundShifted(Vec x, int count) {
        // CVTPS2DQ rounds by the MXCSR mode; a count above 31 makes every lane zero.
        return _mm256_sll_epi32(_mm256_cvtps_epi32(x), _mm_cvtsi32_si128(count));
    }

    static DVec broadcastDouble(double value) { return _mm256_set1_pd(value); }
    static DVec zeroDoubles() { return _mm256_setzero_pd(); }
    // Lanes 0..3 widened to double; highHalf gives lanes 4..7.
    static DVec lowHalf(Vec x) { return _mm256_cvtps_pd(_mm256_castps256_ps128(x)); }
    static DVec highHalf(Vec x) { return _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)); }
    static DVec mulDoubles(DVec a, DVec b) { return _mm256_mul_pd(a, b); }
    static DVec addDoubles(DVec a, DVec b) { return _mm256_add_pd(a, b); }
    static DVec minDoubles(DVec a, DVec b) { return _mm256_min_pd(a, b); }
    static DVec maxDoubles(DVec a, DVec b) { return _mm256_max_pd(a, b); }
    static IVec roundShiftedHalves(DVec low, DVec high, int count) {
        // The low half's four int32 values fill lanes 0..3 and the high half's fill lanes 4..7.
        const __m256i joined = _mm256_set_m128i(_mm256_cvtpd_epi32(high), _mm256_cvtpd_epi32(low));
        return _mm256_sll_epi32(joined, _mm_cvtsi32_si128(count));
    }

    // Lanes out, in lane order, for reductions done in scalar code.
    static void spillFloats(float* to, Vec v) { _mm256_storeu_ps(to, v); }
    static void spillCounts(uint32_t* to, IVec v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), v);
    }
    static void spillDoubles(double* to, DVec v) { _mm256_storeu_pd(to, v); }
};
