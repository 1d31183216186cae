#include "gliding_delay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace klor {
namespace chain {

namespace {

constexpr int kPoints = 6;      // from a delay of 2 frames on, centred
constexpr int kEdgePoints = 3;  // below 2 frames: delays 0, 1 and 2

uint32_t ringSize(uint32_t longest) {
    uint32_t size = 16;
    while (size < longest + kPoints + 2) size *= 2;
    return size;
}

}  // namespace

GlidingDelay::GlidingDelay(uint32_t longest)
    : mask_(ringSize(longest) - 1), ring_(new float[ringSize(longest)]()) {}

void GlidingDelay::clear() {
    std::fill(ring_.get(), ring_.get() + mask_ + 1, 0.0f);
    position_ = 0;
}

// Only the newest ring-size samples can ever be read: the rest is skipped,
// and what is kept goes in with at most two copies.
void GlidingDelay::push(const float* in, uint32_t frames) {
    const uint32_t size = mask_ + 1;
    const uint32_t kept = std::min(frames, size);
    const float* from = in + (frames - kept);
    const uint32_t start = (position_ + (frames - kept)) & mask_;
    const uint32_t first = std::min(kept, size - start);
    std::memcpy(ring_.get() + start, from, first * sizeof(float));
    std::memcpy(ring_.get(), from + first, (kept - first) * sizeof(float));
    position_ += frames;
}

// The newest sample pushed is at delay 0. Lagrange weight of the point at
// delay d_k: prod over j != k of (D - d_j) / (d_k - d_j).
float GlidingDelay::read(float delay) const {
    const double d = delay;
    const double whole = std::floor(d);
    const uint32_t newest = position_ - 1;
    if (d == whole) return ring_[(newest - static_cast<uint32_t>(whole)) & mask_];
    const bool edge = whole < 2.0;
    const int points = edge ? kEdgePoints : kPoints;
    const int first = edge ? 0 : static_cast<int>(whole) - 2;
    double sum = 0.0;
    for (int k = 0; k < points; ++k) {
        double weight = 1.0;
        for (int j = 0; j < points; ++j) {
            if (j != k) weight *= (d - (first + j)) / static_cast<double>(k - j);
        }
        sum += weight * ring_[(newest - static_cast<uint32_t>(first + k)) & mask_];
    }
    return static_cast<float>(sum);
}

void GlidingDelay::process(const float* in, float* out, uint32_t frames, const float* delays) {
    for (uint32_t f = 0; f < frames; ++f) {
        ring_[position_ & mask_] = in[f];
        ++position_;
        out[f] = read(delays[f]);
    }
}

}  // namespace chain
}  // namespace klor
