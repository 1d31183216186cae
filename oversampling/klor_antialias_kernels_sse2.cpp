// The anti-aliased mode's passes, 4 lanes wide; compiled for SSE2.
#include "klor_antialias_kernels.h"

namespace klor {
namespace host {
namespace antialias {

const Kernels kSse2Kernels = {&chunk<4>, &stages::gatherStereo<4>, &stages::scatterStereo<4>};

}  // namespace antialias
}  // namespace host
}  // namespace klor
