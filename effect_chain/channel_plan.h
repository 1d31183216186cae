// The order in which the plug-in core turns each planar input channel into its
// output channel, one channel at a time and in place where the host shares
// buffers, and which inputs must be saved first.
//
// A channel is processed from its input buffer straight into its output
// buffer. That is safe for the channel itself when the two are the same
// buffer (the effect is per-sample), but the write destroys any other
// channel's input that lives in the same memory:
//
//   host hands           L first             fix
//   ------------------   -----------------   ---------------------------
//   out_l == in_r        destroys in_r       R first
//   out_r == in_l        fine                -
//   both (crossed)       destroys in_r       L first, in_r saved before
//   out_l partly over    the module's read   that input saved before
//     in_l (not equal)   may see its own
//                        output (vector
//                        loads run ahead)
//
// Overlap is judged on address ranges of `frames` samples, so buffers that
// only partly overlap count as aliased as well. Such a plan holds for one
// block read whole: a block cut in chunks writes each chunk's output over
// inputs of later chunks that no chunk has set aside yet (out_l one sample
// ahead of in_l: chunk k's last output is chunk k + 1's first input).
// partlyOverlapping() names that case, so the caller can refuse to cut the
// block; it is asked only off the pass, which never cuts.
#pragma once

#include <cstdint>

namespace klor {
namespace chain {

constexpr int kMaxChannels = 2;

// Plain named flags, no arrays: built and read in registers on every
// run(), where an array in memory costs a store-forwarding stall.
struct ChannelPlan {
    bool rightFirst;  // process channel 1 before channel 0
    bool saveLeft;    // copy channel 0's input aside before any write
    bool saveRight;   // copy channel 1's input aside before any write
    // The channel to process k-th.
    int channel(int k) const { return rightFirst ? 1 - k : k; }
    bool save(int c) const { return c == 0 ? saveLeft : saveRight; }
    bool saves() const { return saveLeft || saveRight; }
};

namespace detail {
inline bool overlap(const float* a, const float* b, uint32_t frames) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a);
    const uintptr_t y = reinterpret_cast<uintptr_t>(b);
    const uintptr_t bytes = static_cast<uintptr_t>(frames) * sizeof(float);
    return x < y + bytes && y < x + bytes;
}
inline bool partlyOverlap(const float* a, const float* b, uint32_t frames) {
    return a != b && overlap(a, b, frames);
}
}  // namespace detail

// in[c], out[c] for c < channels (1 or 2), each `frames` samples long.
// Inline: it runs on every run() call of the fast path.
inline ChannelPlan planChannels(const float* const* in, float* const* out, int channels, uint32_t frames) {
    const bool saveLeft = detail::partlyOverlap(in[0], out[0], frames);
    if (channels < 2) return ChannelPlan{false, saveLeft, false};
    const bool leftSpoilsRight = detail::overlap(out[0], in[1], frames);
    const bool rightSpoilsLeft = detail::overlap(out[1], in[0], frames);
    const bool saveRight = (in[1] != out[1] && detail::overlap(in[1], out[1], frames)) ||
                           (leftSpoilsRight && rightSpoilsLeft);
    return ChannelPlan{leftSpoilsRight && !rightSpoilsLeft, saveLeft, saveRight};
}

// True when an output overlaps an input without being that very buffer.
inline bool partlyOverlapping(const float* const* in, float* const* out, int channels, uint32_t frames) {
    for (int i = 0; i < channels; ++i) {
        for (int o = 0; o < channels; ++o) {
            if (detail::partlyOverlap(in[i], out[o], frames)) return true;
        }
    }
    return false;
}

}  // namespace chain
}  // namespace klor
