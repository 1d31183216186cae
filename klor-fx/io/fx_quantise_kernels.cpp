#include "fx_quantise_kernels.h"

#include <immintrin.h>

#include <algorithm>

namespace klorfx {

namespace {

// Each kernel converts the whole steps of `count` and returns how many
// samples that was; quantisePlain() finishes the rest one by one. Per
// vector: NaN -> 0 (an ordered compare as a mask), scale, clip, round by
// MXCSR, shift. Two vectors a step keep the two dependency chains apart.
using Kernel = size_t (*)(const QuantiseLimits& limits, const float* in, int32_t* out, size_t count);

size_t sse2Single(const QuantiseLimits& limits, const float* in, int32_t* out, size_t count) {
    const __m128 scale = _mm_set1_ps(static_cast<float>(limits.scale));
    const __m128 lowest = _mm_set1_ps(static_cast<float>(limits.lowest));
    const __m128 highest = _mm_set1_ps(static_cast<float>(limits.highest));
    const __m128i shift = _mm_cvtsi32_si128(limits.shift);
    const size_t whole = count / 8 * 8;
    for (size_t i = 0; i < whole; i += 8) {
        for (size_t h = 0; h < 8; h += 4) {
            const __m128 x = _mm_loadu_ps(in + i + h);
            const __m128 v = _mm_mul_ps(_mm_and_ps(x, _mm_cmpord_ps(x, x)), scale);
            const __m128 clipped = _mm_min_ps(_mm_max_ps(v, lowest), highest);
            const __m128i q = _mm_sll_epi32(_mm_cvtps_epi32(clipped), shift);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + h), q);
        }
    }
    return whole;
}

// Two floats widened to double per half-vector.
size_t sse2Double(const QuantiseLimits& limits, const float* in, int32_t* out, size_t count) {
    const __m128d scale = _mm_set1_pd(limits.scale);
    const __m128d lowest = _mm_set1_pd(limits.lowest);
    const __m128d highest = _mm_set1_pd(limits.highest);
    const __m128i shift = _mm_cvtsi32_si128(limits.shift);
    const size_t whole = count / 4 * 4;
    for (size_t i = 0; i < whole; i += 4) {
        const __m128 x = _mm_loadu_ps(in + i);
        const __m128 ordered = _mm_and_ps(x, _mm_cmpord_ps(x, x));
        const __m128d low = _mm_mul_pd(_mm_cvtps_pd(ordered), scale);
        const __m128d high = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(ordered, ordered)), scale);
        const __m128i lowQ = _mm_cvtpd_epi32(_mm_min_pd(_mm_max_pd(low, lowest), highest));
        const __m128i highQ = _mm_cvtpd_epi32(_mm_min_pd(_mm_max_pd(high, lowest), highest));
        const __m128i q = _mm_sll_epi32(_mm_unpacklo_epi64(lowQ, highQ), shift);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), q);
    }
    return whole;
}

__attribute__((target("avx2"))) size_t avx2Single(const QuantiseLimits& limits, const float* in, int32_t* out,
                                                   size_t count) {
    const __m256 scale = _mm256_set1_ps(static_cast<float>(limits.scale));
    const __m256 lowest = _mm256_set1_ps(static_cast<float>(limits.lowest));
    const __m256 highest = _mm256_set1_ps(static_cast<float>(limits.highest));
    const __m128i shift = _mm_cvtsi32_si128(limits.shift);
    const size_t whole = count / 16 * 16;
    for (size_t i = 0; i < whole; i += 16) {
        for (size_t h = 0; h < 16; h += 8) {
            const __m256 x = _mm256_loadu_ps(in + i + h);
            const __m256 v = _mm256_mul_ps(_mm256_and_ps(x, _mm256_cmp_ps(x, x, _CMP_ORD_Q)), scale);
            const __m256 clipped = _mm256_min_ps(_mm256_max_ps(v, lowest), highest);
            const __m256i q = _mm256_sll_epi32(_mm256_cvtps_epi32(clipped), shift);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + h), q);
        }
    }
    return whole;
}

__attribute__((target("avx2"))) size_t avx2Double(const QuantiseLimits& limits, const float* in, int32_t* out,
                                                   size_t count) {
    const __m256d scale = _mm256_set1_pd(limits.scale);
    const __m256d lowest = _mm256_set1_pd(limits.lowest);
    const __m256d highest = _mm256_set1_pd(limits.highest);
    const __m128i shift = _mm_cvtsi32_si128(limits.shift);
    const size_t whole = count / 8 * 8;
    for (size_t i = 0; i < whole; i += 8) {
        const __m256 x = _mm256_loadu_ps(in + i);
        const __m256 ordered = _mm256_and_ps(x, _mm256_cmp_ps(x, x, _CMP_ORD_Q));
        const __m256d low = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(ordered)), scale);
        const __m256d high = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(ordered, 1)), scale);
        const __m128i lowQ = _mm256_cvtpd_epi32(_mm256_min_pd(_mm256_max_pd(low, lowest), highest));
        const __m128i highQ = _mm256_cvtpd_epi32(_mm256_min_pd(_mm256_max_pd(high, lowest), highest));
        const __m256i q = _mm256_sll_epi32(_mm256_set_m128i(highQ, lowQ), shift);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), q);
    }
    return whole;
}

// Single precision holds 2^(bits-1) - 1 exactly up to 25 bits; 24 is the
// deepest integer format below 32.
constexpr int kDeepestSingle = 24;

Kernel kernelFor(QuantiseWidth width, int bits) {
    const bool single = bits <= kDeepestSingle;
    switch (width) {
        case QuantiseWidth::Avx2: return single ? &avx2Single : &avx2Double;
        case QuantiseWidth::Sse2: return single ? &sse2Single : &sse2Double;
        case QuantiseWidth::Scalar: break;
    }
    return nullptr;
}

QuantiseWidth probeWidth() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? QuantiseWidth::Avx2 : QuantiseWidth::Sse2;
}

}  // namespace

QuantiseWidth widestQuantiseWidth() {
    static const QuantiseWidth widest = probeWidth();
    return widest;
}

void quantisePlain(QuantiseWidth width, const QuantiseLimits& limits, const float* in, int32_t* out,
                   size_t count) {
    const Kernel kernel = kernelFor(std::min(width, widestQuantiseWidth()), limits.bits);
    const size_t done = kernel != nullptr ? kernel(limits, in, out, count) : 0;
    for (size_t i = done; i < count; ++i) out[i] = quantiseSample(in[i], 0.0, limits);
}

}  // namespace klorfx
