// Storage of the coefficient cache (distortion_curve_cache.h).
#include "distortion_curve_cache.h"

namespace KLOR {
namespace distortion {

// Zero-filled at load time: constant initialisation, no static initialiser.
// One cache line holds the eight ways of one mode.
alignas(64) std::atomic<uint64_t> gCurveCache[kCurveCacheWords] = {};

void clearCurveCacheForTesting() {
    for (std::atomic<uint64_t>& word : gCurveCache) {
        word.store(0, std::memory_order_relaxed);
    }
}

}  // namespace distortion
}  // namespace KLOR
