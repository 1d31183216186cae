// The statistics' AVX-512 kernel: fx_signal_stats_loops.h over the shared
// AVX-512 lane type (src/simd/simd_lanes_avx512.h). Built with -mavx512f/bw/dq/vl; everything
// here but the table has internal linkage.
#include <immintrin.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "fx_signal_stats.h"

namespace klorfx {
namespace {

// GCC 12 warns that the "undefined" pass-through operand its own AVX-512
// intrinsics use for unmasked forms is uninitialised; it is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "simd_lanes_avx512.h"

#include "fx_signal_stats_loops.h"
#pragma GCC diagnostic pop

}  // namespace

constexpr StatsKernels kAvx512StatsKernels{&accumulateLanes<Avx512Lanes>};

}  // namespace klorfx
