// The dry signal's delay in the anti-aliased mode: the oversampled effect
// comes out `frames` frames late, so the input that mix and bypass blend
// with it is delayed by as much, and dry and wet stay aligned.
//
//   ring of `frames` samples, `head` = oldest sample = the next one out
//   push n samples: out[i] = the sample pushed `frames` pushes earlier
//   (zeros after clear()); `frames` == 0 passes samples straight through
#pragma once

#include <cstdint>
#include <memory>

namespace klor {
namespace lv2 {

class DryDelay {
public:
    // Instantiation class: allocates the ring (throws std::bad_alloc).
    explicit DryDelay(uint32_t frames = 0);

    // Audio class: silence in the whole ring.
    void clear();
    // Audio class: out[i] is in[i] delayed by the frames given at construction; in and out must not overlap.
    void process(const float* in, float* out, uint32_t n);
    // Audio class: process() with the output thrown away, for while the
    // delayed signal is not heard but must be ready when it is.
    void push(const float* in, uint32_t n);

private:
    uint32_t frames_;
    uint32_t head_ = 0;
    std::unique_ptr<float[]> ring_;
};

}  // namespace lv2
}  // namespace klor
