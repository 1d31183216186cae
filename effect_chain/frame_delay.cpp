/*
 * Implements the interleaved frame delay as a ring of capacity × channels floats, where head_
 * marks the oldest frame, which is the next one out. process() and push() share that ring and
 * head. A block of at least delay frames replaces the ring wholesale with its last delay frames
 * and resets head to 0, while a shorter block swaps frame by frame. setDelay() clears the ring, so
 * every new delay starts from silence.
 */
#include "frame_delay.h"

#include <algorithm>
#include <cstring>

namespace klor {
namespace chain {

FrameDelay::FrameDelay(uint32_t capacity, uint32_t channels, uint32_t delay)
    : capacity_(capacity),
      channels_(channels == 0 ? 1 : channels),
      ring_(capacity > 0 ? new float[static_cast<size_t>(capacity) * channels_]() : nullptr) {
    setDelay(delay);
}

void FrameDelay::setDelay(uint32_t delay) {
    // Clamping keeps head_ and every copy inside the ring: capacity 4 with delay 10 gives delay 4.
    delay_ = std::min(delay, capacity_);
    clear();
}

void FrameDelay::clear() {
    if (ring_) std::fill(ring_.get(), ring_.get() + static_cast<size_t>(capacity_) * channels_, 0.0f);
    head_ = 0;
}

// In at most four copies: the ring's oldest frames out, the input's
// oldest frames out behind them, the input's newest into the ring.
//   delay 4, head 1, frames 6: out = ring[1..4) ring[0..1) in[0..2);
//   ring = in[2..6), head 0
void FrameDelay::process(const float* in, float* out, size_t frames) {
    const size_t width = channels_;
    // With delay 0 the input is copied straight out and the ring, possibly null, is never touched.
    if (delay_ == 0) {
        if (frames > 0) std::memcpy(out, in, frames * width * sizeof(float));
        return;
    }
    float* ring = ring_.get();
    if (frames >= delay_) {
        const size_t tail = delay_ - head_;
        std::memcpy(out, ring + head_ * width, tail * width * sizeof(float));
        std::memcpy(out + tail * width, ring, head_ * width * sizeof(float));
        std::memcpy(out + delay_ * width, in, (frames - delay_) * width * sizeof(float));
        std::memcpy(ring, in + (frames - delay_) * width, delay_ * width * sizeof(float));
        // The ring now holds the input's last delay frames, oldest first, so the oldest is back at
        // slot 0.
        head_ = 0;
        return;
    }
    // A short block swaps each frame with the oldest slot. Head wraps at delay_, not capacity_,
    // because only the first delay_ frames of the ring are in use.
    for (size_t f = 0; f < frames; ++f) {
        float* slot = ring + head_ * width;
        for (size_t c = 0; c < width; ++c) {
            out[f * width + c] = slot[c];
            slot[c] = in[f * width + c];
        }
        if (++head_ == delay_) head_ = 0;
    }
}

void FrameDelay::push(const float* in, size_t frames) {
    const size_t width = channels_;
    if (delay_ == 0) return;
    float* ring = ring_.get();
    if (frames >= delay_) {
        // This is the same ring update as process() without the output copies.
        std::memcpy(ring, in + (frames - delay_) * width, delay_ * width * sizeof(float));
        head_ = 0;
        return;
    }
    for (size_t f = 0; f < frames; ++f) {
        std::memcpy(ring + head_ * width, in + f * width, width * sizeof(float));
        if (++head_ == delay_) head_ = 0;
    }
}

}  // namespace chain
}  // namespace klor
