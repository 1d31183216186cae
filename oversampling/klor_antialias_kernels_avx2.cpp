// The anti-aliased mode's passes, 8 lanes wide; compiled for AVX2.
#include "klor_antialias_kernels.h"

namespace klor {
namespace host {
namespace antialias {

const Kernels kAvx2Kernels = {&chunk<8>, &stages::gatherStereo<8>, &stages::scatterStereo<8>};

}  // namespace antialias
}  // namespace host
}  // namespace klor
