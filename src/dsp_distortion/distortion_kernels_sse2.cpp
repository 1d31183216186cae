// SSE2 kernels: four lanes, the x86-64 baseline. The loops are
// distortion_kernels_loops.h, over the shared SSE2 lane type
// (src/simd/simd_lanes_sse2.h); this file holds only the table.
#include <emmintrin.h>

#include <cstring>

#include "distortion_curve_cache.h"
#include "distortion_kernels.h"
#include "distortion_kernels_lanes.h"

namespace KLOR {
namespace distortion {
namespace {

#include "simd/simd_lanes_sse2.h"

#include "distortion_kernels_loops.h"
#include "distortion_read_entry.h"

}  // namespace

constexpr Kernels kSse2Kernels{&readUsualBlock<Sse2Lanes>, {&readAllLanes<Sse2Lanes>, &readMaskedLanes<Sse2Lanes>},
                               KernelSet::Sse2};

}  // namespace distortion
}  // namespace KLOR
