"""Shared by the klor package's tests: signals, WAV files, klor-fx runs.

The tests run under ctest with PYTHONPATH at the build tree's package and
KLOR_FX naming the built klor-fx (tests/python.cmake sets both).
"""

import os
import struct
import subprocess
import tempfile
import unittest
import wave

import numpy as np

KLOR_FX = os.environ.get("KLOR_FX", "")


def signal(frames, channels, seed=1):
    """Noise and a sine, past full scale, with the values the curve must
    get exactly right (0, +-1, tiny, huge) at the start."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames, dtype=np.float64)[:, None]
    x = 0.8 * np.sin(2 * np.pi * 997.0 * t / 48000.0 + np.arange(channels)) + 0.4 * rng.standard_normal((frames, channels))
    x = x.astype(np.float32)
    edges = np.array([0.0, -0.0, 1.0, -1.0, 1e-30, -1e-42, 3.0, -1e6], dtype=np.float32)
    n = min(frames, len(edges))
    x[:n, 0] = edges[:n]
    return np.ascontiguousarray(x)


def klor_fx_raw(x, *options, rate=48000):
    """klor-fx's output for the float32 frames ``x`` (raw float on standard
    input and output), with klor-fx ``options``."""
    x = np.ascontiguousarray(x, dtype=np.float32)
    channels = x.shape[1]
    done = subprocess.run([KLOR_FX, "-", "-", "--raw", "%d:%d" % (channels, rate), "-q"] + list(options),
                          input=x.tobytes(), capture_output=True, check=True)
    return np.frombuffer(done.stdout, dtype=np.float32).reshape(-1, channels)


def klor_fx(*arguments):
    """klor-fx run as a user runs it: (exit code, standard error)."""
    done = subprocess.run([KLOR_FX, "-q"] + list(arguments), capture_output=True, text=True)
    return done.returncode, done.stderr


def write_wav16(path, x, rate=48000):
    """A 16-bit PCM WAV of ``x`` (frames, channels), rounded and clipped."""
    samples = np.clip(np.round(np.asarray(x) * 32768.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(samples.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


def write_wav_float(path, x, rate=48000):
    """A 32-bit float WAV (format 3) of ``x`` (frames, channels)."""
    data = np.ascontiguousarray(x, dtype="<f4").tobytes()
    channels = x.shape[1]
    header = b"RIFF" + struct.pack("<I", 4 + 26 + 12 + 8 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHHH", 18, 3, channels, rate, rate * 4 * channels, 4 * channels, 32, 0)
    header += b"fact" + struct.pack("<II", 4, x.shape[0])
    with open(path, "wb") as f:
        f.write(header + b"data" + struct.pack("<I", len(data)) + data)


def file_bytes(path):
    """A file's bytes, with the time stamp of a WAV file's PEAK chunk
    (libsndfile writes one into float WAVs) zeroed: two runs a second apart
    write the same file otherwise."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[:4] == b"RIFF" and data[8:12] == b"WAVE":
        at = 12
        while at + 8 <= len(data):
            size = struct.unpack_from("<I", data, at + 4)[0]
            if data[at:at + 4] == b"PEAK" and size >= 8:
                data[at + 12:at + 16] = bytes(4)  # after the chunk header and the version
            at += 8 + size + (size & 1)
    return bytes(data)


def same_bits(a, b):
    """Float arrays equal bit for bit (NaNs, signed zeros included)."""
    a = np.ascontiguousarray(a, dtype=np.float32)
    b = np.ascontiguousarray(b, dtype=np.float32)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


class TempDirTest(unittest.TestCase):
    """A fresh directory per test in self.dir."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="klor-python-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def leftovers(self):
        """Temporaries klor-fx would leave: ".NAME.klor-fx-XXXXXX"."""
        return [n for n in os.listdir(self.dir) if ".klor-fx-" in n]
