#!/usr/bin/python3
"""The ideal oversampler of the anti-aliased mode, in double precision.

Usage: bench/antialias_ideal.py [RATE]        (default 48000)

Prints, for each factor F in 1, 2, 4, 8, 16 and each test tone (amplitude
0.9, level 0.8), the aliasing an ideal brick-wall oversampler leaves: the
curve y = ((k + 1) x) / (|x| k + 1) applied to the sine at F times the rate,
a brick wall at the base rate's Nyquist, and every harmonic that lies above
F * RATE / 2 folded back into 0 .. F * RATE / 2 first.

aliasing = power of the folded harmonics that land below RATE / 2
           / power of the harmonics that lie below RATE / 2 themselves

which is the figure the tests measure on the real mode (a least-squares fit
of every harmonic below Nyquist; what the fit leaves is the aliasing), split
into 0 .. 20 kHz and 20 kHz .. Nyquist the same way. The harmonics come from
the curve's Fourier series: the sine shaped at 2^17 points of one period,
whose FFT is exact far beyond the harmonics that matter (the curve has a
kink in its second derivative at 0, so harmonic n falls as 1/n^3).

The level maps to k as the module does it (src/dsp_distortion/
distortion_curve.h): k = (level + level) / (1 - level), in single precision,
so level 0.8 gives k = 8 (7.9999995 after rounding).

Needs numpy only (Debian: python3-numpy; use the system python3).
"""

import sys

import numpy as np

AMPLITUDE = 0.9
LEVEL = 0.8
FACTORS = (1, 2, 4, 8, 16)
TONES = (1000.7, 4900.3, 9300.1, 12000.7)
BAND_SPLIT = 20000.0
POINTS = 1 << 17


def curve_k(level):
    level = np.float32(level)
    return float((level + level) / (np.float32(1) - level))


def harmonic_amplitudes(amplitude=AMPLITUDE, level=LEVEL, points=POINTS):
    """Amplitude of harmonic n (index n) of the shaped sine, n < points / 2."""
    k = curve_k(level)
    x = amplitude * np.sin(2 * np.pi * np.arange(points) / points)
    y = ((k + 1) * x) / (np.abs(x) * k + 1)
    return 2 * np.abs(np.fft.rfft(y)) / points


def fold(frequency, rate):
    """Where a frequency lands after sampling at `rate`, in 0 .. rate / 2."""
    f = np.mod(frequency, rate)
    return np.where(f > rate / 2, rate - f, f)


def ideal_aliasing(f0, factor, rate, amplitudes):
    """(full band, below the split, above it) aliasing in dB."""
    n = np.arange(1, len(amplitudes))
    power = amplitudes[1:] ** 2 / 2
    wide = factor * rate
    kept = n * f0 < rate / 2
    landed = fold(n * f0, wide)
    folded = (n * f0 > wide / 2) & (landed < rate / 2)
    low = folded & (landed < BAND_SPLIT)
    high = folded & (landed >= BAND_SPLIT)
    signal = power[kept].sum()

    def db(mask):
        total = power[mask].sum()
        return 10 * np.log10(total / signal) if total > 0 else float("-inf")

    return db(folded), db(low), db(high)


def main():
    rate = float(sys.argv[1]) if len(sys.argv) > 1 else 48000.0
    amplitudes = harmonic_amplitudes()
    print(f"Ideal brick-wall oversampler, {rate:.0f} Hz, amplitude {AMPLITUDE}, level {LEVEL} "
          f"(k = {curve_k(LEVEL):.7g}); dB, full band / 0-20 kHz / 20 kHz-Nyquist")
    print(f"{'factor':>6s} " + " ".join(f"{tone:>24.1f}" for tone in TONES))
    for factor in FACTORS:
        cells = []
        for tone in TONES:
            full, low, high = ideal_aliasing(tone, factor, rate, amplitudes)
            cells.append(f"{full:6.1f} / {low:6.1f} / {high:6.1f}")
        print(f"{factor:6d} " + " ".join(f"{c:>24s}" for c in cells))


if __name__ == "__main__":
    main()
