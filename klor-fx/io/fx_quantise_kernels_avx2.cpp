// The quantiser's AVX2 kernels: fx_quantise_kernels_loops.h over the
// shared AVX2 lane type. Built with -mavx2; everything here but the table
// has internal linkage.
#include <immintrin.h>

#include <cstdint>

#include "fx_quantise_kernels.h"

namespace klorfx {
namespace {

#include "simd_lanes_avx2.h"

#include "fx_quantise_kernels_loops.h"

}  // namespace

constexpr QuantiseKernels kAvx2QuantiseKernels{&quantiseSingleLanes<Avx2Lanes>,
                                               &quantiseWideLanes<Avx2Lanes>};

}  // namespace klorfx
