// The passes of the anti-aliased mode, one table per instruction set, chosen
// through klor::cpu::KernelFamily like every kernel family of the project:
//
//   klor_antialias_loops.h          the passes, written once over a lane type
//   klor_antialias_kernels_sse2.cpp    4 lanes  } each: its lane type, the
//   klor_antialias_kernels_avx2.cpp    8 lanes  } loops in its anonymous
//   klor_antialias_kernels_avx512.cpp 16 lanes  } namespace, its table
//
// Every table gives the same bits: each lane runs the same multiplies and
// adds in the same order (never fused), so a sample never depends on the
// width, nor on where a block starts or ends.
//
// Buffer contract of every pass: an input named `x`, `even` or `odd` points
// at its block, with the history its PhaseTaps reach (up to -start samples)
// before it. Passes run in whole vectors past the end of their outputs into
// slack the caller provides after every array (kPassOvershoot); the extra
// lanes read and write stale samples that nothing uses.
#pragma once

#include <cstdint>

#include "cpu_features.h"
#include "klor_antialias_plan.h"

namespace klor {
namespace host {
namespace antialias {

// Bound on what a pass writes past its outputs and reads past its inputs:
// two vectors of the widest set.
constexpr uint32_t kPassOvershoot = 32;
// What decimate() reads past its inputs' blocks (see Kernels::decimate).
constexpr uint32_t kDecimateReadsPast = 128;

// decimate() splits each of its inputs once more by parity into scratch:
// four arrays at half the output rate, [halfHistory | count / 2 + 64] each,
// each on a line. Example, stage 1 (history 39), count 512: halfHistory 32,
// stride 32 + 256 + 1 + 64 = 353 -> 368 floats, 1472 in all.
constexpr uint32_t decimateHalfHistory(uint32_t history) { return (history / 2 + 1 + 15) / 16 * 16; }
constexpr uint32_t decimateHalfStride(uint32_t count, uint32_t history) {
    return (decimateHalfHistory(history) + count / 2 + 1 + 64 + 15) / 16 * 16;
}
constexpr uint32_t decimateScratchFloats(uint32_t count, uint32_t history) {
    return 4 * decimateHalfStride(count, history);
}
static_assert(decimateHalfHistory(39) == 32 && decimateScratchFloats(512, 39) == 1472,
              "the example above");

struct Kernels {
    // out[2i + r] = up[r] over x, i < n: 2n samples, interleaved.
    void (*upsample)(const float* x, float* out, uint32_t n, const PhaseTaps* up);
    // even[t] = v[2t], odd[t] = v[2t + 1], t < count.
    void (*splitPhases)(const float* v, float* even, float* odd, uint32_t count);
    // y[m] = down[0] over even + down[1] over odd, m < count (even), written
    // split into its own phases: outEven[t] = y[2t], outOdd[t] = y[2t + 1].
    void (*decimateSplit)(const float* even, const float* odd, float* outEven, float* outOdd,
                          uint32_t count, const PhaseTaps* down);
    // The same, written in order: out[m] = y[m]. `scratch` holds
    // decimateScratchFloats(count, history) floats on a 64-byte line, where
    // history = the most either piece reaches back (-start); the pass reads
    // `even` and `odd` from history + 2 samples (rounded up to a 32-float
    // boundary) before the block to 128 after it.
    void (*decimate)(const float* even, const float* odd, float* out, uint32_t count,
                     const PhaseTaps* down, float* scratch);
    // Channel `first` (0 or 1) of n interleaved stereo frames to a mono
    // block and back; the other channel of `out` keeps its bits. Exact n:
    // the caller's buffers have no slack.
    void (*gatherStereo)(const float* in, uint32_t first, float* mono, uint32_t n);
    void (*scatterStereo)(const float* mono, uint32_t first, float* out, uint32_t n);
};

extern const Kernels kSse2Kernels;
extern const Kernels kAvx2Kernels;
extern const Kernels kAvx512Kernels;

// The family every shaper runs: widest set by default; tests and benchmarks
// force one with forceForTesting() between shaper calls.
extern cpu::KernelFamily<Kernels> gKernels;

}  // namespace antialias
}  // namespace host
}  // namespace klor
