// The anti-aliased mode's passes, 8 lanes; compiled for AVX2 (no FMA).
// AVX2's unpacks and shuffles work within each 128-bit half; a cross-half
// permute puts the halves in order.
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "klor_antialias_kernels.h"

namespace klor {
namespace host {
namespace antialias {
namespace {

struct Avx2Lanes {
    using Vec = __m256;
    static constexpr uint32_t kWidth = 8;

    static Vec load(const float* from) { return _mm256_loadu_ps(from); }
    // Loads straddling two lines cost little at this width: a plain load.
    static Vec window(const float* line, int32_t offset) { return load(line + offset); }
    static void store(float* to, Vec v) { _mm256_storeu_ps(to, v); }
    static Vec broadcast(float value) { return _mm256_set1_ps(value); }
    static Vec zero() { return _mm256_setzero_ps(); }
    static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
    static Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
    // unpacklo: (a0 b0 a1 b1 | a4 b4 a5 b5), unpackhi: (a2 b2 a3 b3 | a6 b6 a7 b7)
    static Vec zipLow(Vec a, Vec b) {
        return _mm256_permute2f128_ps(_mm256_unpacklo_ps(a, b), _mm256_unpackhi_ps(a, b), 0x20);
    }
    static Vec zipHigh(Vec a, Vec b) {
        return _mm256_permute2f128_ps(_mm256_unpacklo_ps(a, b), _mm256_unpackhi_ps(a, b), 0x31);
    }
    // shuffle: (a0 a2 b0 b2 | a4 a6 b4 b6); 64-bit quarters 0 2 1 3 put it in order.
    static Vec ordered(Vec v) {
        return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    static Vec evens(Vec a, Vec b) { return ordered(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))); }
    static Vec odds(Vec a, Vec b) { return ordered(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))); }
};

#include "klor_antialias_loops.h"

}  // namespace

const Kernels kAvx2Kernels = kernelsOf<Avx2Lanes>();

}  // namespace antialias
}  // namespace host
}  // namespace klor
