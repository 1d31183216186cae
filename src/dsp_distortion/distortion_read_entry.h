// The read of a usual block, whole, for one lane type: the exported read
// callback jumps here, and from here either into the flat pass below or,
// with the callback's arguments untouched, to the masked kernel or to
// readGeneral.
//
// Include this file INSIDE the anonymous namespace of a kernel file, after
// distortion_kernels_loops.h (see there): the entry is compiled once per
// instruction set with that set's flags, and so is everything it inlines.
// It calls only static helpers (distortion_curve_cache.h), the loops and
// readGeneral, which is baseline code reached before any wide register is
// used.
//
// Why one function: at 32 stereo frames the block's four AVX-512 divisions
// take about ten cycles on Zen 5, and the core issues about six
// instructions a cycle, so the read costs what its instructions cost once
// there are more than about sixty. Checks, the coefficient lookup and the
// loop in one body share registers and leave no call, no second prologue
// and no argument moves behind.
//
// The usual block: a state, both buffers, 1 to 16 channels with some
// selected, rounding to nearest, the level's k in the cache. An empty block
// is usual too: the loops do nothing for it, and the answer (KLOR_OK) is
// the one readGeneral gives.
#pragma once

// The "all channels" mask of 1 to 16 channels, indexed by the count less
// one: a load with the index the range check already computed.
constexpr uint32_t kAllChannelsFromOne[16] = {
    0x1,   0x3,   0x7,   0xF,   0x1F,   0x3F,   0x7F,   0xFF,
    0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

// A block with some channels left out, and one with none selected (which
// readGeneral copies); the arguments of the callback but the last, whose
// register now holds the selected channels.
template <class L>
[[gnu::noinline]] KLOR_RESULT readSomeChannels(KLOR_DSP_STATE* state, float* in, float* out,
                                               unsigned int length, int inChannels,
                                               uint32_t active) {
    const KLOR_DSP_INSTANCE& object = *reinterpret_cast<const KLOR_DSP_INSTANCE*>(
        reinterpret_cast<const char*>(state) - offsetof(KLOR_DSP_INSTANCE, state));
    const uint32_t levelBits =
        __atomic_load_n(reinterpret_cast<const uint32_t*>(&object.level), __ATOMIC_RELAXED);
    float k;
    if (active == 0 || !findCachedKNearest(levelBits, &k)) {
        return readGeneral(state, in, out, length, inChannels, 0);
    }
    return readMaskedLanes<L>(state, in, out, length, inChannels, active, k);
}

// Every exit to readGeneral passes 0 for the output channel count, which it
// does not read: the register is free for the rest of the block.
template <class L>
KLOR_RESULT readUsualBlock(KLOR_DSP_STATE* state, float* in, float* out, unsigned int length,
                           int inChannels, int /*outChannels: the input's layout*/) {
    const unsigned int channelIndex = static_cast<unsigned int>(inChannels) - 1u;
    if (__builtin_expect(!roundsToNearest() || state == nullptr || in == nullptr ||
                             out == nullptr || channelIndex > 15u,
                         0)) {
        return readGeneral(state, in, out, length, inChannels, 0);
    }
    const KLOR_DSP_INSTANCE& object = *reinterpret_cast<const KLOR_DSP_INSTANCE*>(
        reinterpret_cast<const char*>(state) - offsetof(KLOR_DSP_INSTANCE, state));
    const uint32_t all = kAllChannelsFromOne[channelIndex];
    const uint32_t active = uint32_t{object.state.channelMask} & all;
    if (__builtin_expect(active != all, 0)) {
        return readSomeChannels<L>(state, in, out, length, inChannels, active);
    }
    // The level is read once: the whole block uses the k of one value.
    const uint32_t levelBits =
        __atomic_load_n(reinterpret_cast<const uint32_t*>(&object.level), __ATOMIC_RELAXED);
    float k;
    uint32_t samples;  // blocks of 2^32 samples and more take the general path
    if (__builtin_expect(!findCachedKNearest(levelBits, &k) ||
                             __builtin_mul_overflow(length, channelIndex + 1u, &samples),
                         0)) {
        return readGeneral(state, in, out, length, inChannels, 0);
    }
    return shapeAllLanes<L>(in, out, samples, k);
}
