/*
 * Picks the quantiser's kernel table for this processor and the requested width, then finishes
 * whatever a vector kernel leaves using the one-sample rule. The table array is indexed by
 * klor::cpu::Isa, and the slot after AVX2 is null. quantisePlain caps the width at the family's
 * choice, then picks single or double precision by depth.
 */
#include "fx_quantise_kernels.h"

#include <algorithm>

#include "cpu_features.h"

namespace klorfx {

namespace {

// Both kernels of the scalar table: it converts every sample and returns count, so the tail call
// after it gets zero samples.
size_t quantiseEverySample(const QuantiseLimits& limits, const float* in, int32_t* out,
                           size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = quantiseSample(in[i], 0.0, limits);
    return count;
}

constexpr const QuantiseKernels* kQuantiseTables[klor::cpu::kIsaCount] = {
    &kScalarQuantiseKernels, &kSse2QuantiseKernels, &kAvx2QuantiseKernels, nullptr};

// Single precision holds 2^(bits-1) - 1 exactly up to 25 bits; 24 is the
// deepest integer format below 32.
constexpr int kDeepestSingle = 24;

}  // namespace

constexpr QuantiseKernels kScalarQuantiseKernels{&quantiseEverySample, &quantiseEverySample};

klor::cpu::KernelFamily<QuantiseKernels> gQuantiseKernels{kQuantiseTables};

QuantiseWidth widestQuantiseWidth() {
    return static_cast<QuantiseWidth>(gQuantiseKernels.chosenIsa());
}

void quantisePlain(QuantiseWidth width, const QuantiseLimits& limits, const float* in, int32_t* out,
                   size_t count) {
    // The enums share order and values, so the cast maps directly; e.g. width Avx2 on a processor
    // whose choice is Sse2 runs the SSE2 table.
    const klor::cpu::Isa isa = std::min(static_cast<klor::cpu::Isa>(width), gQuantiseKernels.chosenIsa());
    const QuantiseKernels& kernels = *gQuantiseKernels.tableFor(isa);
    const QuantiseKernels::Kernel kernel = limits.bits <= kDeepestSingle ? kernels.single : kernels.wide;
    const size_t done = kernel(limits, in, out, count);
    // done is a whole number of vector steps; e.g. 20 samples through the AVX2 single kernel (8
    // lanes, step 16) leave 4 for this loop.
    quantiseEverySample(limits, in + done, out + done, count - done);
}

}  // namespace klorfx
