// AVX-512's lane type: sixteen float lanes with opmask selections (see
// simd_lanes_sse2.h and README.md). Masked loads and stores make a block's
// tail one vector; a masked-off lane neither faults nor is written.
//
// Include INSIDE an anonymous namespace, after <immintrin.h> and <cstdint>,
// in a file compiled with -mavx512f/bw/dq/vl (a *_avx512.cpp file).
#pragma once

struct Avx512Lanes {
    using Vec = __m512;
    using IVec = __m512i;
    using DVec = __m512d;  // 8 doubles
    // Selections are vectors (all ones in a selected lane), not opmasks: a
    // kernel that walks a table of selections loads one per vector, and an
    // opmask loaded from memory (a load, then KMOVW from an integer
    // register) held the shaping kernels at half speed on Zen 5, while a
    // vector mask is one more vector load. Masked memory keeps opmasks.
    using Select = __m512i;
    using MemoryLanes = __mmask16;

    static constexpr int kWidth = 16;
    static constexpr bool kMaskedMemory = true;

    static Vec load(const float* from) { return _mm512_loadu_ps(from); }
    static void store(float* to, Vec v) { _mm512_storeu_ps(to, v); }
    static void storeInts(int32_t* to, IVec v) { _mm512_storeu_si512(to, v); }
    static Vec loadLanes(const float* from, MemoryLanes lanes) {
        return _mm512_maskz_loadu_ps(lanes, from);
    }
    static void storeLanes(float* to, MemoryLanes lanes, Vec v) {
        _mm512_mask_storeu_ps(to, lanes, v);
    }
    static MemoryLanes firstLanes(size_t n) { return static_cast<MemoryLanes>((1u << n) - 1u); }

    static Select select(uint32_t bits) { return _mm512_movm_epi32(static_cast<__mmask16>(bits)); }

    static Vec broadcast(float value) { return _mm512_set1_ps(value); }
    static Vec broadcastBits(uint32_t bits) {
        return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(bits)));
    }
    static Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
    static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
    static Vec bitAnd(Vec a, Vec b) { return _mm512_and_ps(a, b); }
    static Vec div(Vec a, Vec b) { return _mm512_div_ps(a, b); }
    static Vec min(Vec a, Vec b) { return _mm512_min_ps(a, b); }
    static Vec max(Vec a, Vec b) { return _mm512_max_ps(a, b); }
    // Every lane divided, then a bitwise select (VPTERNLOGD 0xCA: lanes ?
    // quotient : keep), so unselected lanes keep the input's bits exactly.
    static Vec divSelected(Select lanes, Vec p, Vec q, Vec keep) {
        return _mm512_castsi512_ps(_mm512_ternarylogic_epi32(
            lanes, _mm512_castps_si512(_mm512_div_ps(p, q)), _mm512_castps_si512(keep), 0xCA));
    }

    // Comparisons give opmasks, which keep and countIf take directly.
    static __mmask16 ordered(Vec x) { return _mm512_cmp_ps_mask(x, x, _CMP_ORD_Q); }
    static __mmask16 orderedLess(Vec a, Vec b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
    static __mmask16 greaterOrUnordered(Vec a, Vec b) {
        return _mm512_cmp_ps_mask(a, b, _CMP_NLE_UQ);
    }
    static Vec keep(__mmask16 lanes, Vec x) { return _mm512_maskz_mov_ps(lanes, x); }
    static IVec countIf(IVec counter, __mmask16 lanes) {
        return _mm512_mask_add_epi32(counter, lanes, counter, _mm512_set1_epi32(1));
    }
    static IVec zeroInts() { return _mm512_setzero_si512(); }

    static DVec zeroDoubles() { return _mm512_setzero_pd(); }
    static DVec lowHalf(Vec x) { return _mm512_cvtps_pd(_mm512_castps512_ps256(x)); }
    static DVec highHalf(Vec x) {
        return _mm512_cvtps_pd(_mm256_castsi256_ps(_mm512_extracti64x4_epi64(_mm512_castps_si512(x), 1)));
    }
    static DVec mulDoubles(DVec a, DVec b) { return _mm512_mul_pd(a, b); }
    static DVec addDoubles(DVec a, DVec b) { return _mm512_add_pd(a, b); }

    // Lanes out, in lane order, for reductions done in scalar code.
    static void spillFloats(float* to, Vec v) { _mm512_storeu_ps(to, v); }
    static void spillCounts(uint32_t* to, IVec v) { _mm512_storeu_si512(to, v); }
    static void spillDoubles(double* to, DVec v) { _mm512_storeu_pd(to, v); }
    // Reductions across the lanes, with the compiler's own trees.
    static float maxAcross(Vec v) { return _mm512_reduce_max_ps(v); }
    // Modulo 2^32, like the lanes.
    static uint32_t countAcross(IVec v) { return static_cast<uint32_t>(_mm512_reduce_add_epi32(v)); }
    // (a + b) + (c + d), then the tree over the eight lanes.
    static double sumAcross(DVec a, DVec b, DVec c, DVec d) {
        return _mm512_reduce_add_pd(_mm512_add_pd(_mm512_add_pd(a, b), _mm512_add_pd(c, d)));
    }
};
