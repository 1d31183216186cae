// AVX2 kernels: eight lanes. The loops are distortion_kernels_loops.h; this
// file gives them AVX2's lanes.
//
// Built with -mavx2; everything here but the table has internal linkage
// (see distortion_kernels.h).
#include <immintrin.h>

#include <cstring>

#include "distortion_kernels.h"
#include "distortion_kernels_lanes.h"

namespace KLOR {
namespace distortion {
namespace {

struct Avx2Lanes {
    using Vec = __m256;
    using Select = __m256;  // all ones in a selected lane

    static constexpr int kWidth = 8;
    static constexpr bool kMaskedMemory = false;

    static Vec load(const float* from) { return _mm256_loadu_ps(from); }
    static void store(float* to, Vec v) { _mm256_storeu_ps(to, v); }

    // Bit i -> lane i all ones.
    static Select select(uint32_t bits) {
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

    // blendv picks by each lane's sign bit and moves the other lane's bits
    // untouched.
    static Vec divSelected(Select lanes, Vec p, Vec q, Vec keep) {
        return _mm256_blendv_ps(keep, _mm256_div_ps(p, q), lanes);
    }
};

#include "distortion_kernels_loops.h"

}  // namespace

constexpr Kernels kAvx2Kernels{&shapeAllLanes<Avx2Lanes>, &shapeMaskedLanes<Avx2Lanes>,
                               KernelSet::Avx2};

}  // namespace distortion
}  // namespace KLOR
