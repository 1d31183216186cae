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
// "all channels" mask saturates instead of shifting out of range. Taken
// unsigned, a negative count saturates too (the caller rejects it anyway).
inline uint32_t allChannelsMask(int channels) {
    const uint32_t count = static_cast<uint32_t>(channels);
    return count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1u;
}

// The sample loops of `kernels` over one block with coefficient `k`.
// Its result is the kernel's, KLOR_OK, so that callers end in a jump.
inline KLOR_RESULT runKernels(const distortion::Kernels& kernels, float k, float* in, float* out,
                              unsigned int length, int inChannels, uint32_t active) {
    if (active == allChannelsMask(inChannels)) {
        const size_t samples = static_cast<size_t>(length) * static_cast<size_t>(inChannels);
        return kernels.shapeAll(in, out, samples, k);
    }
    return kernels.shapeMasked(in, out, length, inChannels, active, k);
}

// The first block, a level the cache does not hold, a subnormal level, or a
// caller not rounding to nearest: choose the kernels, find or compute k
// under the caller's mode, then the same loops.
[[gnu::noinline, gnu::cold]] KLOR_RESULT shapeAfterMiss(float level, float* in, float* out,
                                                        unsigned int length, int inChannels,
                                                        uint32_t active) {
    return runKernels(distortion::chosenKernels(), distortion::cachedCurveForLevel(level).k, in,
                      out, length, inChannels, active);
}

// Everything but a block with samples and a selected channel: a null input
// (nothing to do), a negative channel count or a null output (refused), an
// empty block, and the copy of a block with no channel selected (with
// sound arguments, only that case reaches here).
[[gnu::noinline]] KLOR_RESULT readUnusual(float* in, float* out, unsigned int length,
                                          int inChannels) {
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
    if (in != out) {
        std::memmove(out, in, samples * sizeof(float));
    }
    return KLOR_OK;
}

}  // namespace

// The usual block (arguments sound, some channel selected, kernels chosen,
// level in the cache, rounding to nearest) is one branch on the arguments
// and one on the cache, then a jump to the kernel, which returns to the
// host: nothing is called before it and no frame is left behind.
KLOR_RESULT DSPDistortion::readInternal(float* in, float* out, unsigned int length, int inChannels,
                                        int /*outChannels: the output has the input's layout*/) {
    const uint32_t active = object.state.channelMask & allChannelsMask(inChannels);
    const bool usual = (in != nullptr) & (out != nullptr) & (length != 0) & (inChannels > 0) &
                       (active != 0);
    if (!usual) {
        return readUnusual(in, out, length, inChannels);
    }
    float level;  // read once: the whole block uses one value
    __atomic_load(&object.level, &level, __ATOMIC_RELAXED);
    const distortion::Kernels* kernels = distortion::gKernelFamily.peek();
    float k;
    if (kernels == nullptr || !distortion::findCachedKNearest(distortion::bitsFromFloat(level), &k)) {
        return shapeAfterMiss(level, in, out, length, inChannels, active);
    }
    return runKernels(*kernels, k, in, out, length, inChannels, active);
}

}  // namespace KLOR
