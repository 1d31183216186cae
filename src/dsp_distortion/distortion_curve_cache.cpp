// Storage of the coefficient cache (distortion_curve_cache.h).
#include "distortion_curve_cache.h"

namespace KLOR {
namespace distortion {

// Zero-filled at load time: constant initialisation, no static initialiser.
// One cache line holds the eight ways of one rounding mode.
alignas(64) std::atomic<uint64_t> gCurveCache[kCurveCacheWords] = {};
alignas(64) std::atomic<uint64_t> gLastNearestCurve{0};

Curve cachedCurveForLevel(float level) {
    const uint32_t levelBits = bitsFromFloat(level);
    const uint32_t modeKey = roundingModeKey();
    std::atomic<uint64_t>& word = gCurveCache[curveCacheIndex(levelBits, modeKey)];
    const uint64_t held = word.load(std::memory_order_relaxed);
    float k;
    if (static_cast<uint32_t>(held >> 32) == levelBits) {
        k = floatFromBits(static_cast<uint32_t>(held));
    } else {
        k = curveForLevel(level).k;
        if (!isSubnormalBits(levelBits)) {
            const uint64_t filled = (uint64_t{levelBits} << 32) | bitsFromFloat(k);
            word.store(filled, std::memory_order_relaxed);
            if (modeKey == kNearestModeKey) {
                gLastNearestCurve.store(filled, std::memory_order_relaxed);
            }
        }
    }
    return Curve{k, k + 1.0f};
}

void clearCurveCacheForTesting() {
    for (std::atomic<uint64_t>& word : gCurveCache) {
        word.store(0, std::memory_order_relaxed);
    }
    gLastNearestCurve.store(0, std::memory_order_relaxed);
}

}  // namespace distortion
}  // namespace KLOR
