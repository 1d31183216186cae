#include "fx_signal_stats.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace klorfx {

namespace {

// The bulk of add(), one kernel per instruction set, chosen once at run
// time. Each takes a whole number of steps (kStep samples) and, per lane,
// with m = |x|:
//   peak   = max(m, peak)   max keeps its second operand when m is NaN,
//                           the scalar rule "NaN never raises the peak"
//   beyond += (m > 1 or NaN), i.e. !(m <= 1)
//   finite += (m < inf), which leaves out NaN and +-inf
//   sum    += m * m in double where m is finite (0 elsewhere); a float
//             squared is exact in double, subnormals included
// Two (four) independent accumulator sets keep the max and add chains out
// of each other's latency. Lane counters are 32-bit: add() cuts a call into
// runs of kRun samples, so no lane can count past 2^30.
constexpr size_t kStep = 32;
constexpr size_t kRun = size_t{1} << 30;

struct Partial {
    float peak;
    uint64_t beyond;
    uint64_t finite;
    double sum;
};

using Kernel = Partial (*)(const float* samples, size_t count, float peak);

Partial kernelSse2(const float* samples, size_t count, float peak) {
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 peaks[2] = {_mm_set1_ps(peak), _mm_set1_ps(peak)};
    __m128i counts[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
    __m128i finites[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
    __m128d sums[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
    for (size_t i = 0; i < count; i += 8) {
        for (int h = 0; h < 2; ++h) {
            const __m128 m = _mm_and_ps(_mm_loadu_ps(samples + i + 4 * h), absMask);
            peaks[h] = _mm_max_ps(m, peaks[h]);
            counts[h] = _mm_sub_epi32(counts[h], _mm_castps_si128(_mm_cmpnle_ps(m, one)));
            const __m128 isFinite = _mm_cmplt_ps(m, infinity);
            finites[h] = _mm_sub_epi32(finites[h], _mm_castps_si128(isFinite));
            const __m128 finite = _mm_and_ps(m, isFinite);
            const __m128d low = _mm_cvtps_pd(finite);
            const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(finite, finite));
            sums[2 * h] = _mm_add_pd(sums[2 * h], _mm_mul_pd(low, low));
            sums[2 * h + 1] = _mm_add_pd(sums[2 * h + 1], _mm_mul_pd(high, high));
        }
    }
    alignas(16) float p[8];
    alignas(16) uint32_t c[8], f[8];
    alignas(16) double s[8];
    for (int h = 0; h < 2; ++h) {
        _mm_store_ps(p + 4 * h, peaks[h]);
        _mm_store_si128(reinterpret_cast<__m128i*>(c + 4 * h), counts[h]);
        _mm_store_si128(reinterpret_cast<__m128i*>(f + 4 * h), finites[h]);
    }
    for (int k = 0; k < 4; ++k) _mm_store_pd(s + 2 * k, sums[k]);
    Partial result{peak, 0, 0, 0.0};
    for (int k = 0; k < 8; ++k) {
        result.peak = std::max(result.peak, p[k]);
        result.beyond += c[k];
        result.finite += f[k];
        result.sum += s[k];
    }
    return result;
}

__attribute__((target("avx2"))) Partial kernelAvx2(const float* samples, size_t count, float peak) {
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    __m256 peaks[2] = {_mm256_set1_ps(peak), _mm256_set1_ps(peak)};
    __m256i counts[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    __m256i finites[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    __m256d sums[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    for (size_t i = 0; i < count; i += 16) {
        for (int h = 0; h < 2; ++h) {
            const __m256 m = _mm256_and_ps(_mm256_loadu_ps(samples + i + 8 * h), absMask);
            peaks[h] = _mm256_max_ps(m, peaks[h]);
            counts[h] = _mm256_sub_epi32(counts[h], _mm256_castps_si256(_mm256_cmp_ps(m, one, _CMP_NLE_UQ)));
            const __m256 isFinite = _mm256_cmp_ps(m, infinity, _CMP_LT_OQ);
            finites[h] = _mm256_sub_epi32(finites[h], _mm256_castps_si256(isFinite));
            const __m256 finite = _mm256_and_ps(m, isFinite);
            const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(finite));
            const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(finite, 1));
            sums[2 * h] = _mm256_add_pd(sums[2 * h], _mm256_mul_pd(low, low));
            sums[2 * h + 1] = _mm256_add_pd(sums[2 * h + 1], _mm256_mul_pd(high, high));
        }
    }
    alignas(32) float p[16];
    alignas(32) uint32_t c[16], f[16];
    alignas(32) double s[16];
    for (int h = 0; h < 2; ++h) {
        _mm256_store_ps(p + 8 * h, peaks[h]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(c + 8 * h), counts[h]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(f + 8 * h), finites[h]);
    }
    for (int k = 0; k < 4; ++k) _mm256_store_pd(s + 4 * k, sums[k]);
    Partial result{peak, 0, 0, 0.0};
    for (int k = 0; k < 16; ++k) {
        result.peak = std::max(result.peak, p[k]);
        result.beyond += c[k];
        result.finite += f[k];
        result.sum += s[k];
    }
    return result;
}

// GCC 12 warns that the "undefined" pass-through operand its own AVX-512
// intrinsics use for unmasked forms is uninitialised; it is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f"))) Partial kernelAvx512(const float* samples, size_t count, float peak) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 infinity = _mm512_set1_ps(std::numeric_limits<float>::infinity());
    const __m512i unit = _mm512_set1_epi32(1);
    __m512 peak0 = _mm512_set1_ps(peak), peak1 = peak0;
    __m512i count0 = _mm512_setzero_si512(), count1 = count0, finite0 = count0, finite1 = count0;
    __m512d sum0 = _mm512_setzero_pd(), sum1 = sum0, sum2 = sum0, sum3 = sum0;
    for (size_t i = 0; i < count; i += 32) {
        const __m512 m0 = _mm512_abs_ps(_mm512_loadu_ps(samples + i));
        const __m512 m1 = _mm512_abs_ps(_mm512_loadu_ps(samples + i + 16));
        peak0 = _mm512_max_ps(m0, peak0);
        peak1 = _mm512_max_ps(m1, peak1);
        count0 = _mm512_mask_add_epi32(count0, _mm512_cmp_ps_mask(m0, one, _CMP_NLE_UQ), count0, unit);
        count1 = _mm512_mask_add_epi32(count1, _mm512_cmp_ps_mask(m1, one, _CMP_NLE_UQ), count1, unit);
        const __mmask16 isFinite0 = _mm512_cmp_ps_mask(m0, infinity, _CMP_LT_OQ);
        const __mmask16 isFinite1 = _mm512_cmp_ps_mask(m1, infinity, _CMP_LT_OQ);
        finite0 = _mm512_mask_add_epi32(finite0, isFinite0, finite0, unit);
        finite1 = _mm512_mask_add_epi32(finite1, isFinite1, finite1, unit);
        const __m512i f0 = _mm512_maskz_mov_epi32(isFinite0, _mm512_castps_si512(m0));
        const __m512i f1 = _mm512_maskz_mov_epi32(isFinite1, _mm512_castps_si512(m1));
        const __m512d a = _mm512_cvtps_pd(_mm256_castsi256_ps(_mm512_castsi512_si256(f0)));
        const __m512d b = _mm512_cvtps_pd(_mm256_castsi256_ps(_mm512_extracti64x4_epi64(f0, 1)));
        const __m512d c = _mm512_cvtps_pd(_mm256_castsi256_ps(_mm512_castsi512_si256(f1)));
        const __m512d d = _mm512_cvtps_pd(_mm256_castsi256_ps(_mm512_extracti64x4_epi64(f1, 1)));
        sum0 = _mm512_add_pd(sum0, _mm512_mul_pd(a, a));
        sum1 = _mm512_add_pd(sum1, _mm512_mul_pd(b, b));
        sum2 = _mm512_add_pd(sum2, _mm512_mul_pd(c, c));
        sum3 = _mm512_add_pd(sum3, _mm512_mul_pd(d, d));
    }
    Partial result;
    result.peak = std::max(peak, _mm512_reduce_max_ps(_mm512_max_ps(peak0, peak1)));
    result.beyond = static_cast<uint32_t>(_mm512_reduce_add_epi32(count0)) +
                    static_cast<uint64_t>(static_cast<uint32_t>(_mm512_reduce_add_epi32(count1)));
    result.finite = static_cast<uint32_t>(_mm512_reduce_add_epi32(finite0)) +
                    static_cast<uint64_t>(static_cast<uint32_t>(_mm512_reduce_add_epi32(finite1)));
    result.sum = _mm512_reduce_add_pd(_mm512_add_pd(_mm512_add_pd(sum0, sum1), _mm512_add_pd(sum2, sum3)));
    return result;
}
#pragma GCC diagnostic pop

Kernel kernelFor(StatsWidth width) {
    switch (width) {
        case StatsWidth::Avx512: return &kernelAvx512;
        case StatsWidth::Avx2: return &kernelAvx2;
        case StatsWidth::Sse2: break;
    }
    return &kernelSse2;
}

StatsWidth probeWidth() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return StatsWidth::Avx512;
    if (__builtin_cpu_supports("avx2")) return StatsWidth::Avx2;
    return StatsWidth::Sse2;
}

}  // namespace

StatsWidth widestStatsWidth() {
    static const StatsWidth widest = probeWidth();
    return widest;
}

SignalStats::SignalStats(StatsWidth width) : width_(std::min(width, widestStatsWidth())) {}

void SignalStats::add(const float* samples, size_t count) {
    const Kernel kernel = kernelFor(width_);
    samples_ += count;
    while (count >= kStep) {
        const size_t run = std::min(count, kRun) / kStep * kStep;
        const Partial part = kernel(samples, run, peak_);
        peak_ = part.peak;
        beyond_ += part.beyond;
        nonFinite_ += run - part.finite;
        sumSquares_ += part.sum;
        samples += run;
        count -= run;
    }
    for (size_t i = 0; i < count; ++i) {
        const float magnitude = std::fabs(samples[i]);
        if (!(magnitude <= 1.0f)) ++beyond_;
        if (magnitude > peak_) peak_ = magnitude;
        if (std::isfinite(magnitude)) {
            sumSquares_ += static_cast<double>(magnitude) * magnitude;
        } else {
            ++nonFinite_;
        }
    }
}

double SignalStats::rms() const {
    return samples_ == 0 ? 0.0 : std::sqrt(sumSquares_ / static_cast<double>(samples_));
}

double toDecibels(double amplitude) {
    return amplitude > 0.0 ? 20.0 * std::log10(amplitude) : -std::numeric_limits<double>::infinity();
}

}  // namespace klorfx
