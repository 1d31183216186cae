// The vector unit's peak at 8 lanes (antialias_peak.h).
#include "antialias_peak.h"

namespace antialias_peak {
namespace {
KLOR_ANTIALIAS_PEAK_LOOP(8)
}  // namespace

float runAvx2(uint64_t rounds) { return run(rounds); }

}  // namespace antialias_peak
