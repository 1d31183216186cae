#include "dry_delay.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace klor {
namespace lv2 {

DryDelay::DryDelay(uint32_t frames)
    : frames_(frames), ring_(frames > 0 ? new float[frames]() : nullptr) {}

void DryDelay::clear() {
    std::fill(ring_.get(), ring_.get() + frames_, 0.0f);
    head_ = 0;
}

// In at most three copies: the ring's oldest samples out, the input's
// oldest samples out behind them, the input's newest into the ring.
//   frames 4, head 1, n 6: out = ring[1..4) ring[0..1) in[0..2);
//   ring = in[2..6), head 0
void DryDelay::process(const float* in, float* out, uint32_t n) {
    if (frames_ == 0) {
        std::memcpy(out, in, static_cast<size_t>(n) * sizeof(float));
        return;
    }
    float* ring = ring_.get();
    if (n >= frames_) {
        const uint32_t tail = frames_ - head_;
        std::memcpy(out, ring + head_, tail * sizeof(float));
        std::memcpy(out + tail, ring, head_ * sizeof(float));
        std::memcpy(out + frames_, in, static_cast<size_t>(n - frames_) * sizeof(float));
        std::memcpy(ring, in + (n - frames_), frames_ * sizeof(float));
        head_ = 0;
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = ring[head_];
        ring[head_] = in[i];
        if (++head_ == frames_) head_ = 0;
    }
}

void DryDelay::push(const float* in, uint32_t n) {
    if (frames_ == 0) return;
    float* ring = ring_.get();
    if (n >= frames_) {
        std::memcpy(ring, in + (n - frames_), frames_ * sizeof(float));
        head_ = 0;
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        ring[head_] = in[i];
        if (++head_ == frames_) head_ = 0;
    }
}

}  // namespace lv2
}  // namespace klor
