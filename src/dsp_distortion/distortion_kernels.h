// Sample loops of the read path. Each kernel reproduces shapeSample() bit
// for bit; unselected samples are copied as bits (NaN payloads included).
// Kernels allocate nothing, lock nothing and make no system call.
//
// One table of two loops per instruction set:
//
//   shapeAll      every sample of in[0..count) shaped, as one flat sequence
//   shapeMasked   interleaved block of `frames` frames of `channels`
//                 channels: the sample of channel c is shaped when bit c of
//                 `selected` is set, copied bit for bit otherwise
//
// Contract shared by every kernel:
//   - in == out is allowed; otherwise the buffers must not overlap.
//   - `selected` is non-zero and has no bits at or above min(channels, 16),
//     and shapeMasked is used only when some channel is left unselected.
//   - Results do not depend on the kernel: the vector kernels run the same
//     four operations per lane in the same order (no fused multiply-add, no
//     approximate reciprocal) and honour MXCSR exactly as scalar code does,
//     so they match the scalar loops under every rounding mode and with
//     flush-to-zero or denormals-are-zero set.
//
// The vector kernels are one set of templates (distortion_kernels_loops.h)
// over a lane type, compiled in one file per instruction set (*_sse2.cpp,
// *_avx2.cpp, *_avx512.cpp) with that set's flags. Each of those files
// includes the templates inside its own anonymous namespace, so everything
// it compiles has internal linkage except its table below, which is plain
// data. It calls nothing inline from shared headers: an out-of-line copy of
// a shared inline function compiled there could be the one the linker
// keeps, and would then run on CPUs without the instructions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu_features/cpu_isa.h"
#include "distortion_curve.h"
#include "klor/klor_dsp.h"
#include "klor/klor_result.h"

namespace KLOR {
namespace distortion {

// Narrowest first; a wider set needs every feature of the narrower ones.
// The project's one list of instruction sets (src/cpu_features).
using KernelSet = klor::cpu::Isa;

constexpr int kKernelSetCount = klor::cpu::kIsaCount;

// Every loop takes k alone and makes gain = k + 1 itself, in its own
// registers: the caller's one float argument is the only thing the
// divisions wait for. A two-float Curve argument would travel packed in one
// register, and unpacking gain from its upper lane costs a trip through an
// integer register in front of every block's first division.
//
// The table's two entries take the read callback's own first five
// arguments (state, in, out, frames, channels) in the same registers, then
// the selected channels and k, and return KLOR_OK: read picks an entry with
// one load and ends in a jump to it with nothing moved, and the kernel
// returns straight to the host. Neither reads the state; the flat entry
// ignores `selected` (every channel is). On Zen 5 a 64-sample block's
// divisions take about ten cycles, and every instruction the read path
// adds around them costs its share of those cycles.
enum ReadEntry : unsigned { kShapeAll = 0, kShapeMasked = 1 };

using ReadKernel = KLOR_RESULT (*)(const void* state, const float* in, float* out,
                                   unsigned int frames, int channels, uint32_t selected, float k);

struct Kernels {
    // The whole read of a block (distortion_read_entry.h): the exported
    // read callback jumps here once the set is chosen.
    KLOR_DSP_READ_CALLBACK read;
    ReadKernel entries[2];  // by ReadEntry
    KernelSet set;
};

// Every block a read entry turns away (dsp_distortion_read.cpp), with the
// read callback's arguments as they came: the kernels chosen, k found or
// computed under the caller's MXCSR, the entries above called. It is also
// the scalar set's read entry. Baseline code: a read entry jumps to it
// before touching any vector register wider than 128 bits.
KLOR_RESULT readGeneral(KLOR_DSP_STATE* state, float* in, float* out, unsigned int length,
                        int inChannels, int outChannels);

// Portable loops: the model the vector kernels are tested against, and
// what the SSE2 and AVX2 kernels run for blocks shorter than one vector.
KLOR_RESULT shapeAllScalar(const float* in, float* out, size_t count, float k);
KLOR_RESULT shapeMaskedScalar(const float* in, float* out, size_t frames, int channels,
                              uint32_t selected, float k);

// distortion_kernels_scalar.cpp
extern const Kernels kScalarKernels;

// 4 lanes; the x86-64 baseline, so always available.
extern const Kernels kSse2Kernels;

// 8 lanes; needs AVX2 and the OS saving YMM state.
extern const Kernels kAvx2Kernels;

// 16 lanes; needs AVX-512 F, BW, DQ and VL and the OS saving ZMM and
// opmask state.
extern const Kernels kAvx512Kernels;

}  // namespace distortion
}  // namespace KLOR
