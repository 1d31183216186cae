/*
 * Keeps a running peak, sum of squares and counts over blocks of samples. add() passes whole steps
 * to the vector kernel for the chosen width, which is capped at what the processor runs, and
 * finishes the remainder with the scalar loop, with both writing into the same StatsTotals.
 */
#include "fx_signal_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cpu_features.h"

namespace klorfx {

namespace {

// Sample by sample, into the running totals: the model the vector kernels
// are tested against, and what finishes a block after their whole steps.
void accumulateEverySample(const float* samples, size_t count, StatsTotals& totals) {
    for (size_t i = 0; i < count; ++i) {
        const float magnitude = std::fabs(samples[i]);
        // Written as a negated comparison so NaN, which fails every comparison, is counted too.
        if (!(magnitude <= 1.0f)) ++totals.beyond;
        // NaN never raises the peak, while +inf does.
        if (magnitude > totals.peak) totals.peak = magnitude;
        if (std::isfinite(magnitude)) {
            totals.sumSquares += static_cast<double>(magnitude) * magnitude;
        } else {
            ++totals.nonFinite;
        }
    }
}

// Indexed in klor::cpu::Isa order, which StatsWidth mirrors.
constexpr const StatsKernels* kStatsTables[klor::cpu::kIsaCount] = {
    &kScalarStatsKernels, &kSse2StatsKernels, &kAvx2StatsKernels, &kAvx512StatsKernels};

}  // namespace

constexpr StatsKernels kScalarStatsKernels{&accumulateEverySample};

klor::cpu::KernelFamily<StatsKernels> gStatsKernels{kStatsTables};

StatsWidth widestStatsWidth() { return static_cast<StatsWidth>(gStatsKernels.chosenIsa()); }

// A request wider than the processor runs is lowered to the widest it does run.
SignalStats::SignalStats(StatsWidth width) : width_(std::min(width, widestStatsWidth())) {}

void SignalStats::add(const float* samples, size_t count) {
    const StatsKernels& kernels = *gStatsKernels.tableFor(static_cast<klor::cpu::Isa>(width_));
    samples_ += count;
    if (&kernels != &kScalarStatsKernels) {
        while (count >= kStatsStep) {
            // A whole number of 32-sample steps, at most 2^30: for a count of 100, 96 samples go
            // to the kernel and 4 to the scalar loop.
            const size_t run = std::min(count, kStatsRun) / kStatsStep * kStatsStep;
            kernels.accumulate(samples, run, totals_);
            samples += run;
            count -= run;
        }
    }
    accumulateEverySample(samples, count, totals_);
}

double SignalStats::rms() const {
    // Divides by every sample, non-finite ones included, although only finite samples added to the
    // sum.
    return samples_ == 0 ? 0.0 : std::sqrt(totals_.sumSquares / static_cast<double>(samples_));
}

double toDecibels(double amplitude) {
    // Zero, negative and NaN amplitudes all give -inf.
    return amplitude > 0.0 ? 20.0 * std::log10(amplitude) : -std::numeric_limits<double>::infinity();
}

}  // namespace klorfx
