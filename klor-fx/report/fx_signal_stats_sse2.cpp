// The statistics' SSE2 kernel: fx_signal_stats_loops.h over the shared
// SSE2 lane type (src/simd/simd_lanes_sse2.h). Everything here but
// the table has internal linkage.
#include <emmintrin.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "fx_signal_stats.h"

namespace klorfx {
namespace {

#include "simd_lanes_sse2.h"

#include "fx_signal_stats_loops.h"

}  // namespace

constexpr StatsKernels kSse2StatsKernels{&accumulateLanes<Sse2Lanes>};

}  // namespace klorfx
