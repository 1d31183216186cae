// The instruction sets kernels are built for, as an ordered enum with no
// code: kernel files compiled with AVX flags include this and nothing from
// cpu_features.h, so no inline function of the probe can be emitted there.
#pragma once

namespace klor {
namespace cpu {

// Ordered: a CPU that runs one set runs every set before it.
enum class Isa : int { Scalar = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3 };
constexpr int kIsaCount = 4;

}  // namespace cpu
}  // namespace klor
