// The anti-aliased mode's passes, 16 lanes wide; compiled for AVX-512.
#include "klor_antialias_kernels.h"

namespace klor {
namespace host {
namespace antialias {

const Kernels kAvx512Kernels = {&chunk<16>, &stages::gatherStereo<16>, &stages::scatterStereo<16>};

}  // namespace antialias
}  // namespace host
}  // namespace klor
