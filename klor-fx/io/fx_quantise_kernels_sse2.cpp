// The quantiser's SSE2 kernels: fx_quantise_kernels_loops.h over the
// shared SSE2 lane type. Everything here but the table has internal linkage.
#include <emmintrin.h>

#include <cstdint>

#include "fx_quantise_kernels.h"

namespace klorfx {
namespace {

#include "simd_lanes_sse2.h"

#include "fx_quantise_kernels_loops.h"

}  // namespace

constexpr QuantiseKernels kSse2QuantiseKernels{&quantiseSingleLanes<Sse2Lanes>,
                                               &quantiseWideLanes<Sse2Lanes>};

}  // namespace klorfx
