// Float samples to the integers an integer output stores; klor-fx does
// this itself, so every integer format gets the same rule:
//
//   scale    x * 2^(bits-1)            (16 bits: 1.0 -> 32768)
//   dither   + TPDF noise, the sum of two independent uniform values in
//            [-0.5, 0.5) LSB (triangular, within +-1 LSB); 8 and 16 bits
//            only, and only when asked for
//   round    to nearest, ties to even
//   clip     to [-2^(bits-1), 2^(bits-1) - 1]
//   NaN      0 (no dither);  +-Inf  the extreme of that sign
//
// Worked example, 16 bits: 0.5 -> 16384; 1.0 -> 32768, clipped to 32767;
// -1.0 -> -32768; 3.0e-5 -> 0.98 -> 1; NaN -> 0; -Inf -> -32768. Every
// 16-bit input sample (k / 32768) comes back as k exactly.
//
// The result is left-justified in 32 bits (16 bits: value << 16), the
// form libsndfile's integer writers take and shift back down exactly.
//
// Without dither, convert() runs a vector kernel (fx_quantise_kernels.h)
// that gives the same integers; with it, one sample at a time.
//
// Encodings that are not plain PCM may hold less than the full integer
// range; limitMagnitude() clips symmetrically below it (see
// encodingCeiling() in fx_formats.h). mu-law and A-law take -32768 << 16
// for a positive peak, so they clip at +-32767; the G.721/G.723 ADPCM
// predictors overshoot a clipped edge and wrap, so they clip lower.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fx_quantise_kernels.h"

namespace klorfx {

class SampleQuantiser {
public:
    // The seed every run starts from, so dithered runs are reproducible.
    static constexpr uint64_t kDitherSeed = 0x6B6C6F722D66781Dull;

    // `bits` from 2 to 32. Dither applies only when bits <= 16.
    SampleQuantiser(int bits, bool dither, uint64_t seed = kDitherSeed);

    // count samples, interleaved or not: the noise sequence runs over
    // them in order, continuing from the previous call.
    void convert(const float* in, int32_t* out, size_t count);

    // Every later result within +-highest (in `bits` bits, e.g. 32767 for
    // 16 bits); 0 leaves the range as it is. Plain PCM never calls it, so
    // its outputs take no extra pass.
    void limitMagnitude(int32_t highest);

    int bits() const { return bits_; }
    bool dithers() const { return dither_; }

private:
    double triangular();
    void convertFullRange(const float* in, int32_t* out, size_t count);

    int bits_;
    bool dither_;
    QuantiseLimits limits_;
    QuantiseWidth width_;
    uint64_t state_;
    int32_t ceiling_ = 0;  // left-justified; 0 = no limit beyond the depth's
};

}  // namespace klorfx
