// Measuring helpers for the anti-aliased mode, shared by its tests (engine
// and LV2) and bench/antialias_figures.cpp: a radix-2 FFT, a least-squares
// fit of a tone's harmonics, the aliasing figure and the gain of a sine.
// Header-only, no test framework.
//
// Aliasing figure of a block shaped from a sine of frequency f0 at `rate`:
// a sine and a cosine at every harmonic h f0 < rate / 2, each with its own
// free gain, plus DC, fitted to the block by least squares (normal
// equations, double precision). What the fit leaves is everything that is
// no harmonic of f0: the folded products (and the arithmetic's own noise,
// near -140 dB). aliasing = residual power / fitted power; the residual's
// spectrum splits it into 0 .. 20 kHz and 20 kHz .. Nyquist. No window, so
// no floor: a figure of -100 dB reads as -100 dB.
//
// Where rate / f0 is a simple ratio (1000 or 12000 Hz at 48 kHz) the folded
// products land on harmonics and the fit takes them in; detune the tone
// (1000.7, 12000.7 Hz).
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace klor {
namespace antialias_measure {

constexpr double kPi = 3.14159265358979323846;
constexpr double kBandSplitHz = 20000.0;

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

struct Fit {
    std::vector<double> fitted;    // the fitted harmonics and DC, per sample
    std::vector<double> residual;  // block - fitted
    std::vector<double> amplitude;  // [h]: amplitude of harmonic h (h >= 1), [0]: DC
};

// Solves the symmetric positive definite g x = b in place (Cholesky).
inline std::vector<double> solveNormal(std::vector<double> g, std::vector<double> b, size_t k) {
    for (size_t j = 0; j < k; ++j) {
        for (size_t p = 0; p < j; ++p) g[j * k + j] -= g[j * k + p] * g[j * k + p];
        g[j * k + j] = std::sqrt(g[j * k + j]);
        for (size_t i = j + 1; i < k; ++i) {
            for (size_t p = 0; p < j; ++p) g[i * k + j] -= g[i * k + p] * g[j * k + p];
            g[i * k + j] /= g[j * k + j];
        }
    }
    for (size_t i = 0; i < k; ++i) {
        for (size_t p = 0; p < i; ++p) b[i] -= g[i * k + p] * b[p];
        b[i] /= g[i * k + i];
    }
    for (size_t i = k; i-- > 0;) {
        for (size_t p = i + 1; p < k; ++p) b[i] -= g[p * k + i] * b[p];
        b[i] /= g[i * k + i];
    }
    return b;
}

// DC, then sin and cos of every harmonic of f0 below rate / 2 (at most
// `harmonics` of them; 0: all), fitted to block[0 .. size).
inline Fit fitHarmonics(const float* block, size_t size, double f0, double rate,
                        size_t harmonics = 0) {
    size_t count = 0;
    while ((count + 1) * f0 < rate / 2.0 && (harmonics == 0 || count < harmonics)) ++count;
    const size_t k = 2 * count + 1;
    std::vector<double> g(k * k, 0.0), b(k, 0.0), row(k);
    auto basis = [&](size_t n) {
        row[0] = 1.0;
        for (size_t h = 1; h <= count; ++h) {
            const double phase = 2.0 * kPi * std::fmod(h * f0 * static_cast<double>(n), rate) / rate;
            row[2 * h - 1] = std::sin(phase);
            row[2 * h] = std::cos(phase);
        }
    };
    for (size_t n = 0; n < size; ++n) {
        basis(n);
        for (size_t i = 0; i < k; ++i) {
            b[i] += row[i] * block[n];
            for (size_t j = 0; j <= i; ++j) g[i * k + j] += row[i] * row[j];
        }
    }
    for (size_t i = 0; i < k; ++i) {
        for (size_t j = i + 1; j < k; ++j) g[i * k + j] = g[j * k + i];
    }
    const std::vector<double> c = solveNormal(g, b, k);
    Fit fit;
    fit.fitted.resize(size);
    fit.residual.resize(size);
    for (size_t n = 0; n < size; ++n) {
        basis(n);
        double y = 0.0;
        for (size_t i = 0; i < k; ++i) y += c[i] * row[i];
        fit.fitted[n] = y;
        fit.residual[n] = block[n] - y;
    }
    fit.amplitude.push_back(std::fabs(c[0]));
    for (size_t h = 1; h <= count; ++h) fit.amplitude.push_back(std::hypot(c[2 * h - 1], c[2 * h]));
    return fit;
}

struct Aliasing {
    double fullDb;  // residual / fitted, 0 .. Nyquist
    double lowDb;   // the residual's part below kBandSplitHz
    double highDb;  // and from kBandSplitHz to Nyquist
};

// The figure above; size a power of two (for the band split).
inline Aliasing aliasing(const float* block, size_t size, double f0, double rate) {
    const Fit fit = fitHarmonics(block, size, f0, rate);
    double fitted = 0.0, residual = 0.0;
    std::vector<std::complex<double>> spectrum(size);
    for (size_t n = 0; n < size; ++n) {
        fitted += fit.fitted[n] * fit.fitted[n];
        residual += fit.residual[n] * fit.residual[n];
        spectrum[n] = fit.residual[n];
    }
    fft(spectrum);
    double low = 0.0, high = 0.0;
    for (size_t bin = 0; bin < size; ++bin) {
        const size_t folded = bin <= size / 2 ? bin : size - bin;
        const double hz = static_cast<double>(folded) * rate / static_cast<double>(size);
        (hz < kBandSplitHz ? low : high) += std::norm(spectrum[bin]);
    }
    const double scale = residual / (low + high);  // Parseval: the same power
    auto db = [fitted](double power) { return 10.0 * std::log10(power / fitted); };
    return Aliasing{db(residual), db(low * scale), db(high * scale)};
}

// Amplitude of the component at `hz`: a sine and a cosine at that exact
// frequency and DC, fitted by least squares.
inline double toneAmplitude(const float* block, size_t size, double hz, double rate) {
    return fitHarmonics(block, size, hz, rate, 1).amplitude[1];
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
