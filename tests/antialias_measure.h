// Measuring helpers for the anti-aliased mode, shared by its tests (engine
// and LV2): a radix-2 FFT, the Blackman window, the aliasing figure and the
// gain of a sine. Header-only, no test framework.
//
// Aliasing figure of a block shaped from a sine of frequency f0: over an FFT
// of the Blackman-windowed block, the energy of the bins from 20 Hz to 20 kHz
// that lie more than kHarmonicHalfWidth bins from every multiple of f0 below
// half the rate, over the energy of those that lie within it, in dB. A
// Blackman main lobe is three bins wide on each side, so four keeps every
// harmonic's own energy on its side of the ratio.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace klor {
namespace antialias_measure {

constexpr double kPi = 3.14159265358979323846;
constexpr double kHarmonicHalfWidth = 4.0;

// In place, forward, unscaled; size a power of two.
inline void fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * kPi / static_cast<double>(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0, 0.0);
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k];
                const std::complex<double> v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

// The classic Blackman window (0.42, 0.5, 0.08), symmetric, n points.
inline double blackman(size_t i, size_t n) {
    const double x = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(n - 1);
    return 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x);
}

// Energy per FFT bin (0 .. size/2) of the windowed block; size a power of two.
inline std::vector<double> powerSpectrum(const float* block, size_t size) {
    std::vector<std::complex<double>> a(size);
    for (size_t i = 0; i < size; ++i) a[i] = block[i] * blackman(i, size);
    fft(a);
    std::vector<double> power(size / 2 + 1);
    for (size_t k = 0; k < power.size(); ++k) power[k] = std::norm(a[k]);
    return power;
}

// Energy off the harmonics of f0 over energy on them, 20 Hz .. 20 kHz, in dB.
inline double aliasingDb(const float* block, size_t size, double f0, double rate) {
    const std::vector<double> power = powerSpectrum(block, size);
    const double binHz = rate / static_cast<double>(size);
    double on = 0.0, off = 0.0;
    for (size_t k = 0; k < power.size(); ++k) {
        const double hz = static_cast<double>(k) * binHz;
        if (hz < 20.0 || hz > 20000.0) continue;
        bool onHarmonic = false;
        for (double h = f0; h < rate / 2.0; h += f0) {
            if (std::fabs(static_cast<double>(k) - h / binHz) <= kHarmonicHalfWidth) {
                onHarmonic = true;
                break;
            }
        }
        (onHarmonic ? on : off) += power[k];
    }
    return 10.0 * std::log10(off / on);
}

// Amplitude of the component at `hz` (Blackman-weighted DFT at that exact
// frequency, normalised so a sine of amplitude A reads A).
inline double toneAmplitude(const float* block, size_t size, double hz, double rate) {
    std::complex<double> sum(0.0, 0.0);
    double weight = 0.0;
    for (size_t i = 0; i < size; ++i) {
        const double w = blackman(i, size);
        const double phase = -2.0 * kPi * hz * static_cast<double>(i) / rate;
        sum += w * static_cast<double>(block[i]) * std::complex<double>(std::cos(phase), std::sin(phase));
        weight += w;
    }
    return 2.0 * std::abs(sum) / weight;
}

// A sine of `frames` samples, single precision, phase 0 at sample 0.
inline std::vector<float> sine(size_t frames, double hz, double amplitude, double rate) {
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(i) / rate));
    }
    return out;
}

}  // namespace antialias_measure
}  // namespace klor
