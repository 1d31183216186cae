// A delay of whole interleaved frames: what keeps the dry signal (and any
// channel left unshaped) in step with the oversampled path. One channel is
// the planar case.
//
//   ring of capacity * channels samples; `head` = oldest frame = the next
//   one out; out frame i = the frame pushed delay() frames earlier (silence
//   after setDelay or clear); delay 0 passes frames straight through
//   delay 3, frames 5: out = h0 h1 h2 i0 i1, then the ring holds i2 i3 i4
//   delay 3, frames 1: out = h0,             then the ring holds h1 h2 i0
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace klor {
namespace chain {

class FrameDelay {
public:
    // Instantiation class: room for delays up to `capacity` frames of
    // `channels` samples, starting at `delay` (throws std::bad_alloc).
    FrameDelay(uint32_t capacity = 0, uint32_t channels = 1, uint32_t delay = 0);

    // Audio class: a new delay (<= capacity), the ring silent.
    void setDelay(uint32_t delay);
    // Audio class: silence in the whole ring.
    void clear();
    uint32_t delay() const { return delay_; }

    // Audio class: out = the stream `delay` frames late; in and out must
    // not overlap. Any frame count.
    void process(const float* in, float* out, size_t frames);
    // Audio class: process() with the output thrown away, for while the
    // delayed signal is not heard but must be ready when it is.
    void push(const float* in, size_t frames);

private:
    uint32_t capacity_;
    uint32_t channels_;
    uint32_t delay_ = 0;
    uint32_t head_ = 0;  // in frames, < delay_ (0 when delay_ == 0)
    std::unique_ptr<float[]> ring_;
};

}  // namespace chain
}  // namespace klor
