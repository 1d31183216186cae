/*
 * Delays an interleaved stream by a fixed number of frames, keeping the newest `delay` frames
 * between calls; with delay 0 it only copies.
 */
#include "fx_frame_delay.h"

#include <cstring>

namespace klorfx {

FrameDelay::FrameDelay(size_t delay, int channels)
    : delay_(delay), channels_(static_cast<size_t>(channels)), held_(delay * channels_, 0.0f) {}

void FrameDelay::process(const float* in, float* out, size_t frames) {
    const size_t width = channels_ * sizeof(float);
    if (frames == 0) return;
    if (delay_ == 0) {
        std::memcpy(out, in, frames * width);
        return;
    }
    if (frames >= delay_) {
        std::memcpy(out, held_.data(), delay_ * width);
        std::memcpy(out + delay_ * channels_, in, (frames - delay_) * width);
        std::memcpy(held_.data(), in + (frames - delay_) * channels_, delay_ * width);
        return;
    }
    // A block shorter than the delay shifts the held frames left by its length and appends the
    // block at the end.
    std::memcpy(out, held_.data(), frames * width);
    std::memmove(held_.data(), held_.data() + frames * channels_, (delay_ - frames) * width);
    std::memcpy(held_.data() + (delay_ - frames) * channels_, in, frames * width);
}

}  // namespace klorfx
