#!/usr/bin/python3
"""Designs the filters of the anti-aliased mode and models the whole chain.

Usage: bench/antialias_design.py            the model's figures per factor
       bench/antialias_design.py --tables   the tables of
                                            oversampling/klor_antialias_taps.h

Needs numpy only (Debian: python3-numpy; use the system python3).

The chain for factor F = 2^S runs S stages of two. Stage 1 sits between the
base rate and 2x and is the steep one: pass to 20 kHz, stop from 24 kHz (the
base rate's Nyquist, at 48 kHz), so nothing that would fold into the band,
20 kHz to Nyquist included, gets through the last decimator. Stages 2..S
are half-bands at 4x, 8x and 16x with their pass edge at 24 kHz: a half-band
at rate R stops from R/2 - 24 kHz, exactly what would fold onto 0..24 kHz
when it decimates; what its wide transition lets through lands at 24 kHz
and up at the next lower rate, where the stages below stop it.

Every filter is linear phase with an odd number of taps, designed minimax
(Lawson's iteratively reweighted least squares on a dense grid), in double
precision; the tables hold the taps rounded to float. Stage 1's passband
ripple is centred on a gain of one (before rounding); the half-bands keep
their centre at exactly 1/2, so each of their upsamplers copies every second
sample unchanged.

The model runs the chain as the engine does (taps in float, the curve in
float) on a sine at the base rate, and measures the aliasing as the tests do:
a least-squares fit of a sine and a cosine at every harmonic below Nyquist
plus DC over 65,536 frames after a 4,096-frame warm-up; aliasing = residual
power / fitted power, split into 0-20 kHz and 20 kHz-Nyquist by the
residual's spectrum.
"""

import sys

import numpy as np

import antialias_ideal

BASE = 48000.0
FRAMES = 65536
WARM_UP = 4096
LEVEL = 0.8
AMPLITUDE = 0.9

# Stage 1: taps, pass edge, stop edge, weight of the stopband against the
# passband (the ratio of their ripples).
STAGE1 = dict(taps=79, pass_hz=20000.0, stop_hz=24000.0, stop_weight=16.0)
# Stage 1 when it is the only stage (factor 2): the same edges, a shorter
# filter. What folds at the 2x rate itself (the ideal's own aliasing, -32.7 dB
# at 4900.3 Hz) outweighs what a -39 dB stopband lets fold at the decimator by
# far, so the taps go to the passband instead: 55 taps keep the chain within
# +-0.06 dB to 20 kHz, and every tone of the model within 1 dB of the ideal.
STAGE1_2X = dict(taps=55, pass_hz=20000.0, stop_hz=24000.0, stop_weight=0.3)
# Stages 2.. at 4x, 8x, 16x: coefficient pairs of each half-band.
HALF_BAND_PAIRS = (5, 3, 2)
HALF_BAND_PASS_HZ = 24000.0


def lawson(basis, target, weight, iterations=300):
    """Coefficients c minimising max |weight * (basis @ c - target)|."""
    w = np.ones(len(target)) / len(target)
    c = None
    for _ in range(iterations):
        root = np.sqrt(w) * weight
        c, *_ = np.linalg.lstsq(basis * root[:, None], target * root, rcond=None)
        error = np.abs(weight * (basis @ c - target))
        w = w * error
        w /= w.sum()
    return c


def design_stage1(taps, pass_hz, stop_hz, stop_weight, rate=2 * BASE):
    """Odd-length symmetric low-pass at `rate`, gain one at DC."""
    half = (taps - 1) // 2
    grid = np.concatenate([np.linspace(0, pass_hz, 2000), np.linspace(stop_hz, rate / 2, 4000)])
    omega = 2 * np.pi * grid / rate
    basis = np.cos(np.outer(omega, np.arange(half + 1)))  # a0 + sum a_j cos(j w)
    target = (grid <= pass_hz).astype(float)
    weight = np.where(grid <= pass_hz, 1.0, stop_weight)
    a = lawson(basis, target, weight)
    h = np.concatenate([a[:0:-1] / 2, [a[0]], a[1:] / 2])
    # Centre the passband's ripple on one: the gain at DC is then within the
    # ripple (about 0.03 dB) of one.
    band = np.abs(np.cos(np.outer(2 * np.pi * np.linspace(0, pass_hz, 2000) / rate,
                                  np.arange(taps) - half)) @ h)
    return h * 2 / (band.max() + band.min())


def design_half_band(pairs, pass_hz, rate):
    """4 pairs - 1 taps: centre 1/2, pairs g_j at offsets +-(2j + 1)."""
    grid = np.linspace(0, pass_hz, 2000)
    omega = 2 * np.pi * grid / rate
    basis = 2 * np.cos(np.outer(omega, 2 * np.arange(pairs) + 1))
    g = lawson(basis, np.full(len(grid), 0.5), np.ones(len(grid)))
    h = np.zeros(4 * pairs - 1)
    centre = 2 * pairs - 1
    h[centre] = 0.5
    h[centre + 1::2] = g
    h[centre - 1::-2] = g
    return h


def stages(factor):
    """The float taps of the stages a factor uses, from the base rate out."""
    out = [np.float32(design_stage1(**(STAGE1_2X if factor == 2 else STAGE1)))]
    for index, pairs in enumerate(HALF_BAND_PAIRS[: int(np.log2(factor)) - 1]):
        out.append(np.float32(design_half_band(pairs, HALF_BAND_PASS_HZ, BASE * 4 * 2**index)))
    return out[: int(np.log2(factor))]


def response_db(h, rate, hz):
    n = np.arange(len(h)) - (len(h) - 1) / 2
    return 20 * np.log10(np.abs(np.cos(2 * np.pi * np.outer(hz, n) / rate) @ h))


def curve(x):
    level = np.float32(LEVEL)
    k = (level + level) / (np.float32(1) - level)
    x = x.astype(np.float32)
    return ((k + np.float32(1)) * x) / (np.abs(x) * k + np.float32(1))


def run_chain(x, filters, shape=curve):
    """Up through every stage, shape, down; returns output and latency."""
    y, delay = x.astype(np.float64), 0
    for h in filters:
        u = np.zeros(2 * len(y))
        u[::2] = y
        y = np.convolve(u, 2 * h.astype(np.float64))[: len(u)]
        delay = 2 * delay + (len(h) - 1) // 2
    y = shape(y).astype(np.float64)
    for h in reversed(filters):
        delay += (len(h) - 1) // 2
        phase = delay % 2
        y = np.convolve(y, h.astype(np.float64))[: len(y)][phase::2]
        delay = (delay - phase) // 2
    return y, delay


def fit_aliasing(y, f0, rate=BASE):
    """(full, 0-20 kHz, 20 kHz-Nyquist) residual / fitted power, dB."""
    n = np.arange(len(y))
    columns = [np.ones(len(y))]
    h = 1
    while h * f0 < rate / 2:
        columns += [np.sin(2 * np.pi * h * f0 * n / rate), np.cos(2 * np.pi * h * f0 * n / rate)]
        h += 1
    basis = np.array(columns).T
    c, *_ = np.linalg.lstsq(basis, y, rcond=None)
    fitted = basis @ c
    residual = y - fitted
    spectrum = np.abs(np.fft.rfft(residual)) ** 2
    hz = np.arange(len(spectrum)) * rate / len(y)
    total = np.sum(fitted**2)
    scale = np.sum(residual**2) / spectrum.sum()
    low = spectrum[hz < 20000].sum() * scale
    high = spectrum[hz >= 20000].sum() * scale
    return tuple(10 * np.log10(v / total) for v in (np.sum(residual**2), low, high))


def print_tables():
    taps = stages(16) + stages(2)
    names = ["kStage1", "kHalfBand4x", "kHalfBand8x", "kHalfBand16x", "kStage1For2x"]
    for index, (name, h) in enumerate(zip(names, taps)):
        centre = (len(h) - 1) // 2
        general = index in (0, 4)
        half = h[centre:] if general else h[centre + 1::2]
        what = "taps from the centre out" if general else "pairs g_j, offsets +-(2j + 1)"
        print(f"// {len(h)} taps at {int(BASE * 2 ** (index % 4 + 1))} Hz; {what}")
        print(f"constexpr float {name}[{len(half)}] = {{")
        for i in range(0, len(half), 4):
            row = ", ".join(f"{np.float32(v)!r}f".replace("np.float32(", "").replace(")f", "f")
                            for v in half[i:i + 4])
            print(f"    {row},")
        print("};")


def print_model():
    amplitudes = antialias_ideal.harmonic_amplitudes()
    print("Filters (float taps): stopband and passband")
    for index, h in enumerate(stages(16) + stages(2)):
        rate = BASE * 2 ** (index % 4 + 1)
        stop_from = 24000.0 if index in (0, 4) else rate / 2 - HALF_BAND_PASS_HZ
        stop = response_db(h, rate, np.linspace(stop_from, rate / 2, 4000)).max()
        band = response_db(h, rate, np.linspace(0, 20000, 400))
        print(f"  stage {index % 4 + 1}{' (2x)' if index == 4 else ''}: {len(h):3d} taps at {rate / 1000:5.0f} kHz, stop from "
              f"{stop_from / 1000:5.1f} kHz at {stop:6.1f} dB, pass 0-20 kHz "
              f"{band.min():+.4f} .. {band.max():+.4f} dB")
    print()
    print("Model of the chain (dB, full band / 0-20 kHz / 20 kHz-Nyquist), ideal beside it")
    for factor in (2, 4, 8, 16):
        filters = stages(factor)
        impulse = np.zeros(512)
        impulse[0] = 1
        response, latency = run_chain(impulse, filters, shape=lambda v: v)
        hz = np.array([20, 1000, 10000, 18000, 20000, 22000])
        gain = 20 * np.log10(np.abs(np.exp(-2j * np.pi * np.outer(hz, np.arange(512)) / BASE)
                                    @ response))
        line = [f"{factor:2d}x latency {latency:3d}"]
        for f0 in (4900.3, 9300.1):
            t = np.arange(WARM_UP + FRAMES)
            y, _ = run_chain(AMPLITUDE * np.sin(2 * np.pi * f0 * t / BASE), filters)
            full, low, high = fit_aliasing(y[WARM_UP:], f0)
            ideal = antialias_ideal.ideal_aliasing(f0, factor, BASE, amplitudes)[0]
            line.append(f"{f0}: {full:6.1f} / {low:6.1f} / {high:6.1f} (ideal {ideal:6.1f})")
        print("  " + "  ".join(line))
        print("     response " + " ".join(f"{h / 1000:g}k {g:+.3f}" for h, g in zip(hz, gain)))


if __name__ == "__main__":
    if "--tables" in sys.argv[1:]:
        print_tables()
    else:
        print_model()
