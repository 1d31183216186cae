#!/usr/bin/python3
"""Designs the half-band filters of the anti-aliased mode and compares the
candidates the mode was chosen from.

Usage: bench/antialias_design.py [--tables [M1:fp1,M2:fp2]]

Needs numpy and scipy (Debian: python3-numpy python3-scipy; use the system
python3). With --tables it prints only the coefficient tables pasted into
oversampling/klor_antialias_halfband.h; without, it prints the comparison of
docs/antialias.md: for each candidate the aliasing figure (a 4900.3 Hz sine of
amplitude 0.9 at level 0.8, 48 kHz, FFT of 65,536 samples, Blackman window,
energy off the harmonics over energy on them from 20 Hz to 20 kHz), the
level-0 response at 10 kHz and the ripple up to 16 kHz, the latency in
base-rate frames and the multiply-adds per base-rate sample.

Every half-band filter here has 4M - 1 taps for M coefficient pairs: the
centre tap is 1/2, every other even-offset tap is zero, and the pairs sit at
offsets +-1, +-3, ..., +-(2M - 1) from the centre. It is equiripple (Remez)
with its pass edge at fp and its stop edge at rate/2 - fp; 2 * sum(g) is 1/2
to within its ripple.
"""

import sys

import numpy as np
import scipy.signal as sg

BASE = 48000.0
N = 65536


def halfband(pairs, fp, rate):
    taps = 4 * pairs - 1
    if pairs == 1:  # 1/4 1/2 1/4: linear interpolation, nothing to design
        return np.array([0.25, 0.5, 0.25])
    h = sg.remez(taps, [0, fp, rate / 2 - fp, rate / 2], [1, 0], fs=rate)
    c = (taps - 1) // 2
    h[c] = 0.5
    for i in range(taps):
        if (i - c) % 2 == 0 and i != c:
            h[i] = 0.0
    # No rescaling: the centre must stay exactly 1/2 for the two phases to
    # add up to one, and the gain at DC is then within the pass-band ripple.
    return h


def pairs_of(h):
    """g[j]: coefficient at offset 2j + 1 from the centre, nearest first."""
    c = (len(h) - 1) // 2
    return [h[c + 2 * j + 1] for j in range((len(h) + 1) // 4)]


def curve(x, level):
    k = np.float32((level + level) / (1 - level))
    gain = np.float32(k + 1)
    x = x.astype(np.float32)
    return ((gain * x) / (np.abs(x) * k + np.float32(1))).astype(np.float64)


def antiderivative_curve(x, level):
    """First-order antiderivative anti-aliasing of the same curve."""
    k = (level + level) / (1 - level)
    gain = k + 1
    big_f = lambda v: (gain / k) * (np.abs(v) - np.log1p(k * np.abs(v)) / k)
    prev = np.concatenate([[0.0], x[:-1]])
    d = x - prev
    safe = np.where(np.abs(d) > 1e-6, d, 1.0)
    return np.where(np.abs(d) > 1e-6, (big_f(x) - big_f(prev)) / safe,
                    curve((x + prev) / 2, level))


def aliasing_db(y, f0):
    w = np.blackman(N)
    power = np.abs(np.fft.rfft(y[:N] * w)) ** 2
    bins = np.arange(len(power))
    f = bins * BASE / N
    band = (f >= 20) & (f <= 20000)
    on = np.zeros(len(power), bool)
    n = 1
    while n * f0 < BASE / 2:
        on |= np.abs(bins - n * f0 / BASE * N) <= 4
        n += 1
    return 10 * np.log10(power[band & ~on].sum() / power[band & on].sum())


def up2(x, h):
    u = np.zeros(2 * len(x))
    u[::2] = x
    return 2 * sg.lfilter(h, 1, u)


def chain(x, level, stages, shape):
    """Stages from the base rate outwards; returns output and latency."""
    y, delay = x, 0
    for h in stages:
        delay = 2 * delay + (len(h) - 1) // 2
        y = up2(y, h)
    y = shape(y, level)
    for h in reversed(stages):
        delay += (len(h) - 1) // 2
        phase = delay % 2  # the kept phase makes the delay whole
        y = sg.lfilter(h, 1, y)[phase::2]
        delay = (delay - phase) // 2
    return y, delay


def response_db(stages):
    impulse = np.zeros(4096)
    impulse[100] = 1
    y, delay = chain(impulse, 0.0, stages, lambda v, level: v)
    _, h = sg.freqz(y[100:100 + 2 * delay + 1], worN=24000, fs=BASE)
    return 20 * np.log10(np.abs(h))  # index = Hz


CANDIDATES = [
    # name, stages as (pairs, pass edge), shaper
    ("none (module at 48 kHz)", [], curve),
    ("first-order antiderivative, 48 kHz", [], antiderivative_curve),
    ("2x, half-band M=8 fp=20k", [(8, 20000)], curve),
    ("2x M=8 + first-order antiderivative", [(8, 20000)], antiderivative_curve),
    ("4x, M1=4 fp=16k, M2=1", [(4, 16000), (1, 20000)], curve),
    ("4x, M1=4 fp=17k, M2=2 (chosen)", [(4, 17000), (2, 20000)], curve),
    ("4x, M1=5 fp=18k, M2=1", [(5, 18000), (1, 20000)], curve),
    ("4x, M1=5 fp=18k, M2=2", [(5, 18000), (2, 20000)], curve),
    ("4x, M1=6 fp=19k, M2=2", [(6, 19000), (2, 20000)], curve),
    ("4x, M1=12 fp=20k, M2=4 (near ideal)", [(12, 20000), (4, 20000)], curve),
]

CHOSEN = [(4, 17000), (2, 20000)]


def design(stages):
    rate, out = BASE, []
    for pairs, fp in stages:
        rate *= 2
        out.append(halfband(pairs, fp, rate))
    return out


def print_tables(stages=CHOSEN):
    for index, h in enumerate(design(stages), 1):
        g = pairs_of(h)
        print(f"// Stage {index}: {len(h)} taps at {int(BASE * 2 ** index)} Hz")
        print(f"constexpr float kStage{index}Pairs[{len(g)}] = {{")
        for value in g:
            print(f"    {np.float32(value)!r}f,".replace("np.float32(", "").replace(")f", "f"))
        print("};")


def print_comparison():
    n = np.arange(N + 4000)
    x = 0.9 * np.sin(2 * np.pi * 4900.3 * n / BASE)
    print(f"{'candidate':40s} {'aliasing':>9s} {'10 kHz':>8s} {'ripple<=16k':>12s} "
          f"{'latency':>8s} {'MAC/sample':>10s}")
    for name, stages, shape in CANDIDATES:
        filters = design(stages)
        y, delay = chain(x, 0.8, filters, shape)
        alias = aliasing_db(y[2000:2000 + N], 4900.3)
        if filters:
            r = response_db(filters)
            at10 = f"{r[10000]:+.3f}"
            ripple = f"{r[20:16001].max() - r[20:16001].min():.3f}"
        else:
            at10, ripple = "-", "-"
        # multiply-adds per base-rate sample: each stage's filtered phase going
        # up and every output going down, at that stage's rate
        macs = sum((2 ** i) * 2 * p for i, (p, _) in enumerate(stages))
        latency = f"{delay}" if shape is curve else f"{delay}+1/{2 ** (len(stages) + 1)}"
        print(f"{name:40s} {alias:8.1f}  {at10:>8s} {ripple:>12s} {latency:>8s} {macs:10d}")


if __name__ == "__main__":
    if "--tables" in sys.argv[1:]:
        # --tables [M1:fp1,M2:fp2]: another pair of stages, to try it out
        spec = [a for a in sys.argv[1:] if a != "--tables"]
        print_tables([tuple(int(v) for v in s.split(":")) for s in spec[0].split(",")]
                     if spec else CHOSEN)
    else:
        print_comparison()
