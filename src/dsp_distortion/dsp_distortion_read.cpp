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
//
// Two paths. The usual block runs in the chosen set's read entry
// (distortion_read_entry.h), compiled with that set's flags: checks,
// coefficient lookup and flat loop in one body, reached from the exported
// callback by one load and a jump. Everything else, and the first block,
// runs readGeneral below.
#include <cstddef>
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

KLOR_DSP_INSTANCE& objectOfState(KLOR_DSP_STATE* state) {
    return *reinterpret_cast<KLOR_DSP_INSTANCE*>(reinterpret_cast<char*>(state) -
                                                 offsetof(KLOR_DSP_INSTANCE, state));
}

// Everything but a block with samples and a selected channel: a null input
// (nothing to do), a negative channel count or a null output (refused), an
// empty block, and the copy of a block with no channel selected (with
// sound arguments, only that case reaches here).
KLOR_RESULT readUnusual(float* in, float* out, unsigned int length, int inChannels) {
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

namespace distortion {

// Every block a read entry turns away: the unusual ones above, more than
// 16 channels, the first block (no kernels chosen yet), a level the cache
// does not hold, a subnormal level, a caller not rounding to nearest. The
// kernels are chosen and k found or computed under the caller's mode.
KLOR_RESULT readGeneral(KLOR_DSP_STATE* state, float* in, float* out, unsigned int length,
                        int inChannels, int) {
    if (state == nullptr) {
        return KLOR_ERR_BAD_ARGUMENT;
    }
    KLOR_DSP_INSTANCE& object = objectOfState(state);
    const uint32_t all = allChannelsMask(inChannels);
    const uint32_t active = object.state.channelMask & all;
    const bool usual = (in != nullptr) & (out != nullptr) & (length != 0) & (inChannels > 0) &
                       (active != 0);
    if (!usual) {
        return readUnusual(in, out, length, inChannels);
    }
    float level;  // read once: the whole block uses one value
    __atomic_load(&object.level, &level, __ATOMIC_RELAXED);
    const ReadKernel kernel = chosenKernels().entries[active == all ? kShapeAll : kShapeMasked];
    return kernel(state, in, out, length, inChannels, active, cachedCurveForLevel(level).k);
}

}  // namespace distortion

// Before the first block there is no entry to jump to: the general path
// chooses the kernels. After it, one load and a jump.
KLOR_RESULT DSPDistortion::readCallback(KLOR_DSP_STATE* state, float* in, float* out,
                                        unsigned int length, int inChannels, int outChannels) {
    const distortion::Kernels* kernels = distortion::gKernelFamily.peek();
    if (__builtin_expect(kernels == nullptr, 0)) {
        return distortion::readGeneral(state, in, out, length, inChannels, outChannels);
    }
    return kernels->read(state, in, out, length, inChannels, outChannels);
}

// The same read for code that holds the effect rather than its state.
KLOR_RESULT DSPDistortion::readInternal(float* in, float* out, unsigned int length, int inChannels,
                                        int outChannels) {
    return readCallback(&object.state, in, out, length, inChannels, outChannels);
}

}  // namespace KLOR
