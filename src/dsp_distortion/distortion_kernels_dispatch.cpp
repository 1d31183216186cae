// The read path's kernel family: one table per instruction set, indexed
// by KernelSet; every set has one.
#include "distortion_kernels_dispatch.h"

namespace KLOR {
namespace distortion {

namespace {

constexpr const Kernels* kKernelTables[kKernelSetCount] = {
    &kScalarKernels,
    &kSse2Kernels,
    &kAvx2Kernels,
    &kAvx512Kernels,
};

}  // namespace

klor::cpu::KernelFamily<Kernels> gKernelFamily{kKernelTables};

}  // namespace distortion
}  // namespace KLOR
