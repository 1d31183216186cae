#!/usr/bin/env python3
"""Float WAV helpers for client_hosts_test.sh.

  client_hosts_wav.py write OUT.wav [C]    the test signal, 32-bit float, C
                                           channels (1 or 2, default 2)
  client_hosts_wav.py compare A.wav B.wav  exit 0 when both hold the same
                                           format and the same sample bytes
Clients write different header chunks (LIST, fact, WAVE_FORMAT_EXTENSIBLE),
so only the format's figures and the data chunk are compared.
"""
import math
import struct
import sys

RATE = 48000
FRAMES = 2 * RATE


def write(path, channels):
    samples = []
    for n in range(FRAMES):
        t = n / RATE
        left = 1.3 * math.sin(2 * math.pi * 440 * t) * math.exp(-0.5 * t)
        right = 0.7 * math.sin(2 * math.pi * 1234.5 * t + 1) + 0.2 * math.sin(2 * math.pi * 97 * t)
        samples += (left, right)[:channels]
    data = struct.pack("<%df" % len(samples), *samples)
    fmt = struct.pack("<HHIIHH", 3, channels, RATE, RATE * 4 * channels, 4 * channels, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read(path):
    """(channels, rate, bits, float?) and the data chunk's bytes."""
    blob = open(path, "rb").read()
    if blob[:4] != b"RIFF" or blob[8:12] != b"WAVE":
        raise SystemExit(f"{path}: not a WAV file")
    at, fmt = 12, None
    while at + 8 <= len(blob):
        cid, size = blob[at:at + 4], struct.unpack("<I", blob[at + 4:at + 8])[0]
        body = blob[at + 8:at + 8 + size]
        if cid == b"fmt ":
            tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", body[:16])
            if tag == 0xFFFE:  # extensible: the sub-format's first two bytes
                tag = struct.unpack("<H", body[24:26])[0]
            fmt = (channels, rate, bits, tag == 3)
        elif cid == b"data":
            return fmt, body
        at += 8 + size + (size & 1)
    raise SystemExit(f"{path}: no data chunk")


def compare(a, b):
    fa, da = read(a)
    fb, db = read(b)
    if fa != fb:
        print(f"formats differ: {fa} against {fb}")
        return 1
    if len(da) != len(db):
        print(f"lengths differ: {len(da)} against {len(db)} bytes")
        return 1
    if da != db:
        first = next(i for i in range(len(da)) if da[i] != db[i])
        print(f"samples differ from byte {first} (sample {first // 4})")
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) in (3, 4) and sys.argv[1] == "write":
        write(sys.argv[2], int(sys.argv[3]) if len(sys.argv) == 4 else 2)
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    else:
        raise SystemExit(__doc__)
