#!/usr/bin/python3
"""Aliasing of ffmpeg's asoftclip filter at each oversampling factor, measured
as the anti-aliased mode's tests measure it (bench/antialias_design.py's
fit_aliasing: every harmonic below Nyquist fitted by least squares over
65,536 frames after a 4,096-frame warm-up; residual / fitted power).

Usage: bench/peer_asoftclip_aliasing.py

The same input as the mode's table: a sine of 0.9 at 48 kHz, mono float.
asoftclip runs its own curve (tanh by default, threshold 1), which bends a
sine of 0.9 far less than KLOR's curve at level 0.8, so its figures say how
well its oversampling removes what its curve makes, not which effect is
cleaner. Needs numpy and ffmpeg.
"""

import subprocess

import numpy as np

import antialias_design

RATE = 48000


def asoftclip(x, factor):
    args = ["ffmpeg", "-v", "error", "-f", "f32le", "-ar", str(RATE), "-ac", "1", "-i", "-",
            "-af", f"asoftclip=oversample={factor}", "-f", "f32le", "-"]
    out = subprocess.run(args, input=x.astype(np.float32).tobytes(), capture_output=True,
                         check=True).stdout
    return np.frombuffer(out, dtype=np.float32).astype(np.float64)


def main():
    n = np.arange(antialias_design.WARM_UP + antialias_design.FRAMES)
    print("asoftclip (tanh), sine of 0.9 at 48 kHz: full band / 0-20 kHz / 20 kHz-Nyquist, dB")
    for f0 in (4900.3, 9300.1):
        x = 0.9 * np.sin(2 * np.pi * f0 * n / RATE)
        cells = []
        for factor in (1, 2, 4, 8, 16):
            y = asoftclip(x, factor)[antialias_design.WARM_UP:][:antialias_design.FRAMES]
            full, low, high = antialias_design.fit_aliasing(y, f0)
            cells.append(f"{factor}x {full:6.1f} / {low:6.1f} / {high:6.1f}")
        print(f"  {f0}: " + "   ".join(cells))


if __name__ == "__main__":
    main()
