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

// Every other block of 1 to 16 channels (some selected, or none) and every
// other channel count, with the callback's arguments but the last.
template <class L>
[[gnu::noinline]] KLOR_RESULT readOtherChannels(KLOR_DSP_STATE* state, float* in, float* out,
                                                unsigned int length, int inChannels) {
    const KLOR_DSP_INSTANCE& object = *reinterpret_cast<const KLOR_DSP_INSTANCE*>(
        reinterpret_cast<const char*>(state) - offsetof(KLOR_DSP_INSTANCE, state));
    const unsigned int channels = static_cast<unsigned int>(inChannels);
    const uint32_t active = uint32_t{object.state.channelMask} & ((2u << ((channels - 1u) & 15u)) - 1u);
    const uint32_t levelBits =
        __atomic_load_n(reinterpret_cast<const uint32_t*>(&object.level), __ATOMIC_RELAXED);
    float k;
    if (channels - 1u > 15u || active == 0 || !findCachedKNearest(levelBits, &k)) {
        return readGeneral(state, in, out, length, inChannels, 0);
    }
    return readMaskedLanes<L>(state, in, out, length, inChannels, active, k);
}

// Every exit to readGeneral passes 0 for the output channel count, which it
// does not read: the register is free for the rest of the block.
template <class L>
KLOR_RESULT readUsualBlock(KLOR_DSP_STATE* state, float* in, float* out, unsigned int length,
                           int inChannels, int /*outChannels: the input's layout*/) {
    if (__builtin_expect(!roundsToNearest() || state == nullptr || in == nullptr || out == nullptr,
                         0)) {
        return readGeneral(state, in, out, length, inChannels, 0);
    }
    const KLOR_DSP_INSTANCE& object = *reinterpret_cast<const KLOR_DSP_INSTANCE*>(
        reinterpret_cast<const char*>(state) - offsetof(KLOR_DSP_INSTANCE, state));
    // The coefficient first, before the selection: its word is at a fixed
    // address and its level compare resolves early, so the divisions' one
    // scalar operand is the first thing the block has (measured: 1.21 times
    // the division-only loop at 32 frames with the mask first, 1.11 so).
    // The level is read once: the whole block uses the k of one value.
    const uint32_t levelBits =
        __atomic_load_n(reinterpret_cast<const uint32_t*>(&object.level), __ATOMIC_RELAXED);
    float k;
    if (__builtin_expect(!findCachedKNearest(levelBits, &k), 0)) {
        return readGeneral(state, in, out, length, inChannels, 0);
    }
    // The mask's trailing ones: how many channels from the first are
    // selected (0 to 16; the complement's upper half is all ones, so never
    // zero). The block is the flat pass's when its 1 to N channels are all
    // among them: one unsigned compare checks the count and the selection.
    const uint32_t selectedFromFirst =
        static_cast<uint32_t>(__builtin_ctz(~uint32_t{object.state.channelMask}));
    if (__builtin_expect(static_cast<unsigned int>(inChannels) - 1u >= selectedFromFirst, 0)) {
        return readOtherChannels<L>(state, in, out, length, inChannels);
    }
    return shapeAllLanes<L>(in, out, static_cast<size_t>(length) * static_cast<unsigned int>(inChannels), k);
}
