// The instruction sets kernels are built for, as an ordered enum, and the
// name of KernelFamily; no code. Kernel files compiled with AVX flags
// include this and nothing from cpu_features.h, so no inline function of
// the probe can be emitted there.
#pragma once

namespace klor {
namespace cpu {

// Ordered: a CPU that runs one set runs every set before it.
enum class Isa : int { Scalar = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3 };
constexpr int kIsaCount = 4;

// cpu_features.h; declared here so that a header can name a family without
// pulling in the probe.
template <typename Table>
class KernelFamily;

}  // namespace cpu
}  // namespace klor
