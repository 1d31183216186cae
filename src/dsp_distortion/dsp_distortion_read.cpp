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

// The sample loops of `kernels` over one block with coefficients `curve`.
inline void runKernels(const distortion::Kernels& kernels, distortion::Curve curve, float* in,
                       float* out, unsigned int length, int inChannels, uint32_t active) {
    if (active == allChannelsMask(inChannels)) {
        kernels.shapeAll(in, out, static_cast<size_t>(length) * static_cast<size_t>(inChannels),
                         curve);
    } else {
        kernels.shapeMasked(in, out, length, inChannels, active, curve);
    }
}

// The first block, a level the cache does not hold, a subnormal level, or a
// caller not rounding to nearest: choose the kernels, find or compute k
// under the caller's mode, then the same loops.
[[gnu::noinline, gnu::cold]] void shapeAfterMiss(float level, float* in, float* out,
                                                 unsigned int length, int inChannels,
                                                 uint32_t active) {
    runKernels(distortion::chosenKernels(), distortion::cachedCurveForLevel(level), in, out,
               length, inChannels, active);
}

// A block with at least one selected channel. Kept out of line so that the
// copy path in readInternal sets up nothing for it (docs/performance.md, R3).
// The usual block (kernels chosen, level in the cache) calls nothing but
// the kernel, as a tail call: no frame, no saved register, so what read
// adds to a short block's divisions is a few loads and compares.
[[gnu::noinline]] void shapeSelected(const float* levelField, float* in, float* out,
                                     unsigned int length, int inChannels, uint32_t active) {
    float level;  // read once: the whole block uses one value
    __atomic_load(levelField, &level, __ATOMIC_RELAXED);

    const distortion::Kernels* kernels = distortion::gKernelFamily.peek();
    float k;
    if (kernels == nullptr || !distortion::findCachedKNearest(distortion::bitsFromFloat(level), &k)) {
        shapeAfterMiss(level, in, out, length, inChannels, active);
        return;
    }
    runKernels(*kernels, distortion::Curve{k, k + 1.0f}, in, out, length, inChannels, active);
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
        shapeSelected(&object.level, in, out, length, inChannels, active);
        return KLOR_OK;
    }
    if (in != out) {
        std::memmove(out, in, samples * sizeof(float));
    }
    return KLOR_OK;
}

}  // namespace KLOR
