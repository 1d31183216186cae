// AVX-512 kernels: sixteen lanes. The loops are distortion_kernels_loops.h;
// this file gives them AVX-512's lanes. Opmask registers make the edges
// simple: a block's tail is one masked load and one masked store
// (masked-off lanes neither fault nor get written), and a mixed mask is a
// merge-masked division whose unselected lanes keep the input's bits.
//
// Built with -mavx512f/bw/dq/vl; everything here but the table has
// internal linkage (see distortion_kernels.h).
#include <immintrin.h>

#include <cstring>

#include "distortion_kernels.h"
#include "distortion_kernels_lanes.h"

namespace KLOR {
namespace distortion {
namespace {

struct Avx512Lanes {
    using Vec = __m512;
    using Select = __mmask16;

    static constexpr int kWidth = 16;
    static constexpr bool kMaskedMemory = true;

    static Vec load(const float* from) { return _mm512_loadu_ps(from); }
    static void store(float* to, Vec v) { _mm512_storeu_ps(to, v); }
    static Vec loadLanes(const float* from, Select lanes) {
        return _mm512_maskz_loadu_ps(lanes, from);
    }
    static void storeLanes(float* to, Select lanes, Vec v) { _mm512_mask_storeu_ps(to, lanes, v); }

    static Select select(uint32_t bits) { return static_cast<Select>(bits); }
    static Select firstLanes(size_t n) { return static_cast<Select>((1u << n) - 1u); }

    static Vec broadcast(float value) { return _mm512_set1_ps(value); }
    static Vec broadcastBits(uint32_t bits) {
        return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(bits)));
    }
    static Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
    static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
    static Vec bitAnd(Vec a, Vec b) { return _mm512_and_ps(a, b); }
    static Vec div(Vec a, Vec b) { return _mm512_div_ps(a, b); }
    static Vec divSelected(Select lanes, Vec p, Vec q, Vec keep) {
        return _mm512_mask_div_ps(keep, lanes, p, q);
    }
};

#include "distortion_kernels_loops.h"

}  // namespace

constexpr Kernels kAvx512Kernels{&shapeAllLanes<Avx512Lanes>, &shapeMaskedLanes<Avx512Lanes>,
                                 KernelSet::Avx512};

}  // namespace distortion
}  // namespace KLOR
