// Running peak, RMS and out-of-range count over every sample of a stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu_isa.h"

namespace klorfx {

// What add() keeps, summed over every sample so far.
struct StatsTotals {
    float peak = 0.0f;
    double sumSquares = 0.0;
    uint64_t beyond = 0;
    uint64_t nonFinite = 0;
};

// One instruction set's kernel: adds `count` samples to `totals`. A vector
// kernel takes a whole number of kStatsStep-sample steps, at most
// kStatsRun samples; the scalar one any count.
struct StatsKernels {
    void (*accumulate)(const float* samples, size_t count, StatsTotals& totals);
};

constexpr size_t kStatsStep = 32;
constexpr size_t kStatsRun = size_t{1} << 30;

extern const StatsKernels kScalarStatsKernels;
extern const StatsKernels kSse2StatsKernels;
extern const StatsKernels kAvx2StatsKernels;
extern const StatsKernels kAvx512StatsKernels;

extern klor::cpu::KernelFamily<StatsKernels> gStatsKernels;

// The instruction sets add() has a kernel for, narrowest first; the same
// order and values as klor::cpu::Isa.
enum class StatsWidth : uint8_t { Scalar, Sse2, Avx2, Avx512 };

// The widest this processor runs (the family's choice).
StatsWidth widestStatsWidth();

// One pass, vectorised, over each block klor-fx reads and writes; the
// result does not depend on how a stream is cut into blocks or on the
// kernel, except for the last bits of rms() (the sum of squares is added in
// another order).
class SignalStats {
public:
    SignalStats() : width_(widestStatsWidth()) {}
    // At most `width` (tests run every kernel the processor has).
    explicit SignalStats(StatsWidth width);

    // Any length, any alignment.
    void add(const float* samples, size_t count);

    // Largest |x| seen, +inf included; NaN samples are counted in
    // beyondFullScale() only.
    float peak() const { return totals_.peak; }
    // sqrt(sum of x^2 over the finite samples / every sample), all channels
    // together, summed in double; 0 when empty.
    double rms() const;
    uint64_t samples() const { return samples_; }
    // Samples with |x| > 1 or NaN: what an integer output must clip.
    // Exactly +-1.0 is full scale and does not count.
    uint64_t beyondFullScale() const { return totals_.beyond; }
    // NaN and +-inf; beyondFullScale() - nonFinite() are the finite samples
    // an integer output clips.
    uint64_t nonFinite() const { return totals_.nonFinite; }

private:
    StatsWidth width_;
    StatsTotals totals_;
    uint64_t samples_ = 0;
};

// 20 log10(x), with -inf for 0.
double toDecibels(double amplitude);

}  // namespace klorfx
