// The vector unit's peak at 16 lanes (antialias_peak.h).
#include "antialias_peak.h"

namespace antialias_peak {
namespace {
KLOR_ANTIALIAS_PEAK_LOOP(16)
}  // namespace

float runAvx512(uint64_t rounds) { return run(rounds); }

}  // namespace antialias_peak
