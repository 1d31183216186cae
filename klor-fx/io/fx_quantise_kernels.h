// The arithmetic of SampleQuantiser (fx_sample_quantiser.h states the
// rule): one sample at a time for dithered output and for the tails, and
// vector kernels for the plain conversion, which is what an integer output
// costs on every sample it writes.
//
// Every kernel gives, for every float, the integer the one-sample rule
// gives, in whatever rounding mode the thread is in (round to nearest, ties
// to even, unless the caller changed it):
//   - x * 2^(bits-1) is exact (a power-of-two scale) or, for huge x in
//     single precision, overflows to an infinity or the largest float,
//     which the clip takes to the same extreme;
//   - the clip comes before the rounding, not after: the bounds are
//     integers and rounding is monotonic, so both orders agree;
//   - cvtps2dq / cvtpd2dq round by MXCSR, the mode nearbyint follows
//     (fesetround sets MXCSR and the x87 word together), and a clipped
//     value never reaches their out-of-range result 0x80000000;
//   - NaN lanes are zeroed before the scale (+0.0, so 0).
// Up to 24 bits, floats hold the bounds exactly (2^23 - 1 has 23
// significant bits) and a vector carries 4 (8) samples; above 24 bits,
// 2^31 - 1 needs double precision, 2 (4) samples a vector.
//
// The kernels are a KernelFamily (src/cpu_features): the loops are written
// once over the project's lane types (fx_quantise_kernels_loops.h) and
// compiled once per instruction set (fx_quantise_kernels_sse2.cpp,
// _avx2.cpp, each with its own flags).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "cpu_isa.h"

namespace klorfx {

// A depth's constants, for `bits` from 2 to 32.
//   16 bits: scale 32768, lowest -32768, highest 32767, shift 16
struct QuantiseLimits {
    explicit QuantiseLimits(int bits)
        : bits(bits),
          shift(32 - bits),
          scale(std::ldexp(1.0, bits - 1)),
          lowest(-std::ldexp(1.0, bits - 1)),
          highest(std::ldexp(1.0, bits - 1) - 1.0) {}

    int bits;
    int shift;  // left-justification in 32 bits
    double scale, lowest, highest;
};

// One sample: x * scale + noise, rounded in the current rounding mode,
// clipped, left-justified; NaN gives 0 and +-Inf the extreme of its sign,
// whatever the noise. noise 0.0 leaves every finite product as it is.
inline int32_t quantiseSample(float x, double noise, const QuantiseLimits& limits) {
    double q;
    if (std::isnan(x)) {
        q = 0.0;
    } else if (std::isinf(x)) {
        q = x > 0 ? limits.highest : limits.lowest;
    } else {
        // x * 2^(bits-1) is exact in double; so is the sum with the noise
        // for every |x| an integer output can hold.
        q = std::nearbyint(static_cast<double>(x) * limits.scale + noise);
        if (q < limits.lowest) q = limits.lowest;
        if (q > limits.highest) q = limits.highest;
    }
    // The shift is done on the unsigned value, so a negative q is well
    // defined.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(q)) << limits.shift);
}

// One instruction set's kernels. Each converts the whole vector steps at
// the start of `count` and returns how many samples that was; the scalar
// table's convert every sample.
struct QuantiseKernels {
    using Kernel = size_t (*)(const QuantiseLimits& limits, const float* in, int32_t* out,
                              size_t count);
    Kernel single;  // depths up to 24 bits, in single precision
    Kernel wide;    // deeper, in double precision
};

extern const QuantiseKernels kScalarQuantiseKernels;
extern const QuantiseKernels kSse2QuantiseKernels;
extern const QuantiseKernels kAvx2QuantiseKernels;

// Scalar, SSE2 and AVX2 (no AVX-512 table: the conversion is bound by
// memory at AVX2's width).
extern klor::cpu::KernelFamily<QuantiseKernels> gQuantiseKernels;

// The ways quantisePlain() can run, the one-sample loop first; the same
// order and values as klor::cpu::Isa.
enum class QuantiseWidth : uint8_t { Scalar, Sse2, Avx2 };

// The widest this processor runs (the family's choice).
QuantiseWidth widestQuantiseWidth();

// quantiseSample(in[i], 0.0, limits) for every i, with the kernel of
// `width` (at most the widest; tests run each). Any count, any alignment;
// `in` and `out` do not overlap.
void quantisePlain(QuantiseWidth width, const QuantiseLimits& limits, const float* in, int32_t* out,
                   size_t count);

}  // namespace klorfx
