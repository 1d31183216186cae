// The read path: one block of interleaved samples, shaped where the
// channel mask selects the channel and copied bit for bit where it does not.
//
// Audio thread. Allocates nothing, takes no lock, makes no system call.
// The sample loops are chosen once, on the first block, from the CPU's
// features (distortion_kernels_dispatch.h); every set gives the same bits.
// The coefficients come from a cache shared by all instances
// (distortion_curve_cache.h): a block at an unchanged level computes no k.
//
//   selected channels   work
//   -----------------   --------------------------------------------------
//   none                one block copy; nothing when in == out
//   all                 one flat pass over frames x channels samples
//   some                every lane shaped, blended with the input by a
//                       lane mask built once for the block
#include <cstring>

#include "distortion_curve_cache.h"
#include "distortion_kernels_dispatch.h"
#include "klor/dsp_distortion.h"

namespace KLOR {

namespace {

// Channels 16 and above have no mask bit; for 32 or more channels the
// "all channels" mask saturates instead of shifting out of range.
inline uint32_t allChannelsMask(int channels) {
    return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1u;
}

// A block with at least one selected channel: coefficients, kernel choice
// and the sample loops. Kept out of line so that the copy path below sets up
// no frame for them: it saves no register, touches no coefficient and calls
// only the copy, which is what a block with no selected channel costs beside
// a bare memcpy (docs/performance.md, R3).
[[gnu::noinline]] KLOR_RESULT shapeSelected(const float* levelField, float* in, float* out,
                                            unsigned int length, int inChannels,
                                            uint32_t active) {
    float level;  // read once: the whole block uses one value
    __atomic_load(levelField, &level, __ATOMIC_RELAXED);

    const distortion::Curve curve = distortion::cachedCurveForLevel(level);
    const distortion::Kernels& kernels = distortion::chosenKernels();
    if (active == allChannelsMask(inChannels)) {
        kernels.shapeAll(in, out, static_cast<size_t>(length) * static_cast<size_t>(inChannels),
                         curve);
    } else {
        kernels.shapeMasked(in, out, length, inChannels, active, curve);
    }
    return KLOR_OK;
}

}  // namespace

KLOR_RESULT DSPDistortion::readInternal(float* in, float* out, unsigned int length, int inChannels,
                                        int /*outChannels: the output has the input's layout*/) {
    if (in == nullptr) {
        return KLOR_OK;
    }
    if (inChannels < 0) {
        return KLOR_ERR_BAD_ARGUMENT;
    }
    const size_t samples = static_cast<size_t>(length) * static_cast<size_t>(inChannels);
    if (samples == 0) {
        return KLOR_OK;
    }
    if (out == nullptr) {
        return KLOR_ERR_BAD_ARGUMENT;
    }

    const uint32_t active = object.state.channelMask & allChannelsMask(inChannels);
    if (active != 0) {
        return shapeSelected(&object.level, in, out, length, inChannels, active);
    }
    if (in != out) {
        std::memmove(out, in, samples * sizeof(float));
    }
    return KLOR_OK;
}

}  // namespace KLOR
