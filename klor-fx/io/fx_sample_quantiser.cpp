/*
 * Converts float samples to left-justified integers: without dither through the vector kernels,
 * with it one sample at a time, drawing triangular noise from a splitmix64 state that carries over
 * between calls. An optional symmetric ceiling is applied after the full-range conversion.
 */
#include "fx_sample_quantiser.h"

#include <cmath>

namespace klorfx {

// Dither is dropped above 16 bits whatever was asked; the kernel width is fixed here from the
// processor's widest.
SampleQuantiser::SampleQuantiser(int bits, bool dither, uint64_t seed)
    : bits_(bits), dither_(dither && bits <= 16), limits_(bits), width_(widestQuantiseWidth()), state_(seed) {}

// splitmix64 steps, 53 bits each: uniform in [-0.5, 0.5) twice, summed.
double SampleQuantiser::triangular() {
    double sum = 0.0;
    for (int i = 0; i < 2; ++i) {
        state_ += 0x9E3779B97F4A7C15ull;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 53 bits give a double in [0, 1) exactly, so each term lies in [-0.5, 0.5) and
        // the sum in [-1, 1).
        sum += static_cast<double>(z >> 11) * 0x1.0p-53 - 0.5;
    }
    return sum;
}

void SampleQuantiser::limitMagnitude(int32_t highest) {
    // Example, 16 bits: highest 32767 gives 32767 << 16 = 2147418112; zero or a negative value
    // clears the limit.
    ceiling_ = highest > 0 ? static_cast<int32_t>(static_cast<uint32_t>(highest) << limits_.shift) : 0;
}

void SampleQuantiser::convert(const float* in, int32_t* out, size_t count) {
    convertFullRange(in, out, count);
    if (ceiling_ == 0) return;
    for (size_t i = 0; i < count; ++i) {
        // Both signs are clipped to the same magnitude, so the lowest value, -32768 << 16 at 16
        // bits, becomes -32767 << 16.
        if (out[i] > ceiling_) out[i] = ceiling_;
        if (out[i] < -ceiling_) out[i] = -ceiling_;
    }
}

void SampleQuantiser::convertFullRange(const float* in, int32_t* out, size_t count) {
    if (!dither_) {
        quantisePlain(width_, limits_, in, out, count);
        return;
    }
    // Only finite samples draw noise: NaN and the infinities leave the
    // sequence where it is.
    for (size_t i = 0; i < count; ++i) {
        const double noise = std::isfinite(in[i]) ? triangular() : 0.0;
        out[i] = quantiseSample(in[i], noise, limits_);
    }
}

}  // namespace klorfx
