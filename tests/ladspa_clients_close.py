#!/usr/bin/env python3
"""ladspa_clients_close.py A.wav B.wav TOLERANCE

Exit 0 when two 32-bit float WAV files hold the same format and the same
number of samples, each within TOLERANCE of the other; prints the largest
difference. For clients such as sox that carry samples as 32-bit integers
inside, so that a float file comes back rounded twice.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client_hosts_wav import read  # noqa: E402


def main(a, b, tolerance):
    fa, da = read(a)
    fb, db = read(b)
    if fa != fb or not fa[3] or fa[2] != 32:
        print(f"formats differ or are not 32-bit float: {fa} against {fb}")
        return 1
    if len(da) != len(db):
        print(f"lengths differ: {len(da)} against {len(db)} bytes")
        return 1
    count = len(da) // 4
    xa = struct.unpack("<%df" % count, da)
    xb = struct.unpack("<%df" % count, db)
    worst = max((abs(p - q) for p, q in zip(xa, xb)), default=0.0)
    print(f"largest difference {worst:.3g} (tolerance {tolerance:g})")
    return 0 if worst <= tolerance else 1


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
