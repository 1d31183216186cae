// AVX-512 kernels: sixteen lanes. The loops are distortion_kernels_loops.h,
// over the shared AVX-512 lane type (src/simd/simd_lanes_avx512.h). Opmask
// registers make the edges simple: a block's tail is one masked load and
// one masked store (masked-off lanes neither fault nor get written), and a
// mixed mask is a merge-masked division whose unselected lanes keep the
// input's bits.
//
// Built with -mavx512f/bw/dq/vl; everything here but the table has
// internal linkage (see distortion_kernels.h).
#include <immintrin.h>

#include <cstring>

#include "distortion_curve_cache.h"
#include "distortion_kernels.h"
#include "distortion_kernels_lanes.h"

namespace KLOR {
namespace distortion {
namespace {

#include "simd/simd_lanes_avx512.h"

#include "distortion_kernels_loops.h"
#include "distortion_read_entry.h"

}  // namespace

constexpr Kernels kAvx512Kernels{&readUsualBlock<Avx512Lanes>, {&readAllLanes<Avx512Lanes>, &readMaskedLanes<Avx512Lanes>},
                                 KernelSet::Avx512};

}  // namespace distortion
}  // namespace KLOR
