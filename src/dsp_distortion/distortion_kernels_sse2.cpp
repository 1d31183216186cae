// SSE2 kernels: four lanes, the x86-64 baseline. The loops are
// distortion_kernels_loops.h; this file gives them SSE2's lanes.
#include <emmintrin.h>

#include <cstring>

#include "distortion_kernels.h"
#include "distortion_kernels_lanes.h"

namespace KLOR {
namespace distortion {
namespace {

struct Sse2Lanes {
    using Vec = __m128;
    using Select = __m128;  // all ones in a selected lane

    static constexpr int kWidth = 4;
    static constexpr bool kMaskedMemory = false;

    static Vec load(const float* from) { return _mm_loadu_ps(from); }
    static void store(float* to, Vec v) { _mm_storeu_ps(to, v); }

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

    // No blend instruction before SSE4.1: and, and-not, or.
    static Vec divSelected(Select lanes, Vec p, Vec q, Vec keep) {
        return _mm_or_ps(_mm_and_ps(lanes, _mm_div_ps(p, q)), _mm_andnot_ps(lanes, keep));
    }
};

#include "distortion_kernels_loops.h"

}  // namespace

constexpr Kernels kSse2Kernels{&shapeAllLanes<Sse2Lanes>, &shapeMaskedLanes<Sse2Lanes>,
                               KernelSet::Sse2};

}  // namespace distortion
}  // namespace KLOR
