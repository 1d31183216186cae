// AVX2 kernels: eight lanes. The loops are distortion_kernels_loops.h, over
// the shared AVX2 lane type (src/simd/simd_lanes_avx2.h).
//
// Built with -mavx2; everything here but the table has internal linkage
// (see distortion_kernels.h).
#include <immintrin.h>

#include <cstring>

#include "distortion_curve_cache.h"
#include "distortion_kernels.h"
#include "distortion_kernels_lanes.h"

namespace KLOR {
namespace distortion {
namespace {

#include "simd/simd_lanes_avx2.h"

#include "distortion_kernels_loops.h"
#include "distortion_read_entry.h"

}  // namespace

constexpr Kernels kAvx2Kernels{&readUsualBlock<Avx2Lanes>, {&readAllLanes<Avx2Lanes>, &readMaskedLanes<Avx2Lanes>},
                               KernelSet::Avx2};

}  // namespace distortion
}  // namespace KLOR
