// A fixed delay of whole interleaved frames: what keeps the dry signal and
// the copied channels in step with a path that has latency.
#pragma once

#include <cstddef>
#include <vector>

namespace klorfx {

class FrameDelay {
public:
    // Starts out holding `delay` frames of silence. Allocates here only.
    FrameDelay(size_t delay, int channels);

    // out = the stream so far, `delay` frames late: the held frames first,
    // then the start of `in`; the end of `in` is held for the next call.
    // Any frame count; `in` and `out` must not overlap.
    //   delay 3, frames 5: out = h0 h1 h2 i0 i1, then held = i2 i3 i4
    //   delay 3, frames 1: out = h0,             then held = h1 h2 i0
    void process(const float* in, float* out, size_t frames);

    size_t delay() const { return delay_; }

private:
    size_t delay_;
    size_t channels_;
    std::vector<float> held_;  // delay_ frames, oldest first
};

}  // namespace klorfx
