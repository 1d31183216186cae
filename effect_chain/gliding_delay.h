// A delay that can move while it plays: the plain path's delay while the
// anti-aliased mode switches, gliding between 0 and the oversampler's
// latency so that the two paths are aligned before they are crossfaded.
//
// Each output sample is read from the input history at a fractional delay
// D >= 0 with Lagrange interpolation:
//
//   D = i + f, 0 <= f < 1
//   D >= 2: six points, at delays i-2 .. i+3 (centred on the sample wanted)
//   D <  2: three points, at delays 0, 1 and 2 (no sample from the future
//           exists, and six points off centre would lift the treble)
//
// Neither ever gains: for every D and every frequency the response is at
// most 1, so a sine read through a moving delay never steps further between
// samples than the glide's own speed-up allows, and nothing clicks. Worst
// loss at 48 kHz, six points: 0.003 dB at 5 kHz, 0.09 dB at 9 kHz, 0.44 dB
// at 12 kHz; three points (the first two frames of a glide): 0.05, 0.44 and
// 1.25 dB. (Six points off centre, as before, lifted 9 kHz by 0.25 dB and
// 12 kHz by 1.7 dB there.) A whole D gives the sample itself, bit for bit
// (its weight is 1 and the others 0), so a glide that ends on the latency
// hands over to FrameDelay's samples exactly, and both interpolators agree
// at D = 2.
//
//   ring of `size` samples (a power of two >= longest delay + 6); the
//   sample pushed at stream position n lives at ring[n & mask]
#pragma once

#include <cstdint>
#include <memory>

namespace klor {
namespace chain {

class GlidingDelay {
public:
    // Instantiation class: room for delays up to `longest` frames (throws
    // std::bad_alloc).
    explicit GlidingDelay(uint32_t longest = 0);

    // Audio class: silence in the whole history.
    void clear();
    // Audio class: out[f] = the input delayed by delays[f] frames (0 <=
    // delays[f] <= longest), in[f] pushed first; in and out may be the
    // same buffer.
    void process(const float* in, float* out, uint32_t frames, const float* delays);
    // Audio class: pushes the input into the history without reading.
    void push(const float* in, uint32_t frames);

private:
    float read(float delay) const;

    uint32_t mask_ = 0;
    uint32_t position_ = 0;  // stream position of the next sample pushed
    std::unique_ptr<float[]> ring_;
};

}  // namespace chain
}  // namespace klor
