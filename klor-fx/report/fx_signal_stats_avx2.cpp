// The statistics' AVX2 kernel: fx_signal_stats_loops.h over the shared
// AVX2 lane type (src/simd/simd_lanes_avx2.h). Built with -mavx2; everything
// here but the table has internal linkage.
#include <immintrin.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "fx_signal_stats.h"

namespace klorfx {
namespace {

#include "simd_lanes_avx2.h"

#include "fx_signal_stats_loops.h"

}  // namespace

constexpr StatsKernels kAvx2StatsKernels{&accumulateLanes<Avx2Lanes>};

}  // namespace klorfx
