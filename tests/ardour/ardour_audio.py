#!/usr/bin/env python3
"""Files and facts for ardour_test.sh.

  ardour_audio.py fill IN.wav LEFT.wav RIGHT.wav
      writes the test signal, as long as the capture file LEFT.wav, into
      IN.wav (stereo, 32-bit float) and its channels over the samples of
      Ardour's two mono float capture files, in place
  ardour_audio.py ports BUNDLE URI
      "symbol=index,..." for the plug-in's ports, read from the bundle
  ardour_audio.py presets BUNDLE URI
      the labels of the plug-in's presets, one a line
  ardour_audio.py options BUNDLE URI SETTINGS
      klor-fx's options for "symbol=value,..." or "preset=Label" (the
      preset's values read from the bundle's presets.ttl)
  ardour_audio.py compare REF.wav LEFT.wav RIGHT.wav
      exit 0 when the mono float files hold REF's channels, bit for bit
"""
import array
import math
import re
import struct
import subprocess
import sys

RATE = 48000
LV2 = "http://lv2plug.in/ns/lv2core#"
PSET = "http://lv2plug.in/ns/ext/presets#"
LABEL = "http://www.w3.org/2000/01/rdf-schema#label"


def data_chunk(path):
    """(channels, rate, bits, is_float), offset and size of the data chunk."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:4] not in (b"RIFF", b"RF64") or blob[8:12] != b"WAVE":
        raise SystemExit(f"{path}: not a WAV file")
    at, fmt = 12, None
    while at + 8 <= len(blob):
        cid, size = blob[at:at + 4], struct.unpack("<I", blob[at + 4:at + 8])[0]
        if cid == b"fmt ":
            tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", blob[at + 8:at + 24])
            if tag == 0xFFFE:  # extensible: the sub-format's first two bytes
                tag = struct.unpack("<H", blob[at + 32:at + 34])[0]
            fmt = (channels, rate, bits, tag == 3)
        elif cid == b"data":
            return fmt, at + 8, min(size, len(blob) - at - 8)
        at += 8 + size + (size & 1)
    raise SystemExit(f"{path}: no data chunk")


def samples(path, channels):
    fmt, at, size = data_chunk(path)
    if fmt != (channels, RATE, 32, True):
        raise SystemExit(f"{path}: {fmt}, expected {channels} channel(s) of 32-bit float at {RATE} Hz")
    with open(path, "rb") as f:
        f.seek(at)
        return f.read(size)


def test_signal(frames):
    """Two unrelated channels with peaks above full scale; the left one has
    a 9 kHz partial whose harmonics fold down without anti-aliasing."""
    left, right = [], []
    for n in range(frames):
        t = n / RATE
        left.append(1.3 * math.sin(2 * math.pi * 440 * t) * math.exp(-0.5 * t)
                    + 0.3 * math.sin(2 * math.pi * 9001 * t))
        right.append(0.7 * math.sin(2 * math.pi * 1234.5 * t + 1) + 0.2 * math.sin(2 * math.pi * 97 * t))
    return left, right


def fill(stereo_path, left_path, right_path):
    frames = len(samples(left_path, 1)) // 4
    if len(samples(right_path, 1)) // 4 != frames:
        raise SystemExit("the capture files differ in length")
    left, right = test_signal(frames)
    for path, channel in ((left_path, left), (right_path, right)):
        _, at, _ = data_chunk(path)
        with open(path, "r+b") as f:
            f.seek(at)
            f.write(struct.pack("<%df" % frames, *channel))
    interleaved = [s for pair in zip(left, right) for s in pair]
    data = struct.pack("<%df" % len(interleaved), *interleaved)
    fmt = struct.pack("<HHIIHH", 3, 2, RATE, RATE * 8, 8, 32)
    with open(stereo_path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def triples(ttl):
    """The (subject, predicate, object) triples of a Turtle file, via sordi."""
    text = subprocess.run(["sordi", "file://" + ttl], check=True, capture_output=True, text=True).stdout
    term = r'(<[^>]*>|_:\S+|"(?:[^"\\]|\\.)*"(?:\^\^<[^>]*>|@\S+)?)'
    found = []
    for line in text.splitlines():
        m = re.match(r"\s*%s\s+%s\s+%s\s*\.\s*$" % (term, term, term), line)
        if m:
            found.append(tuple(re.sub(r'^"(.*)"(\^\^<.*>|@\S+)?$', r"\1", x) for x in m.groups()))
    return found


def port_values(facts, subject, value_predicate):
    """{symbol: value} over the lv2:port nodes of subject."""
    nodes = [o for s, p, o in facts if s == subject and p == "<%sport>" % LV2]
    out = {}
    for node in nodes:
        about = {p: o for s, p, o in facts if s == node}
        out[about["<%ssymbol>" % LV2]] = about[value_predicate]
    return out


def ports(bundle, uri):
    facts = triples(f"{bundle}/klor-distortion.ttl")
    found = port_values(facts, f"<{uri}>", "<%sindex>" % LV2)
    if not found:
        raise SystemExit(f"no ports for {uri} in {bundle}")
    return ",".join(f"{symbol}={index}" for symbol, index in found.items())


def preset_labels(facts, uri):
    """{preset subject: label} of the presets that apply to uri."""
    applies = {s for s, p, o in facts if p == "<%sappliesTo>" % LV2 and o == f"<{uri}>"}
    return {s: o for s, p, o in facts if p == f"<{LABEL}>" and s in applies}


def preset(bundle, uri, label):
    facts = triples(f"{bundle}/presets.ttl")
    named = [s for s, o in preset_labels(facts, uri).items() if o == label]
    if len(named) != 1:
        raise SystemExit(f"{len(named)} presets named {label} for {uri}")
    return port_values(facts, named[0], "<%svalue>" % PSET)


# klor-fx's option for each control a case or preset may set.
FX_OPTIONS = {"level": "--level", "output": "--gain", "mix": "--mix"}


def options(bundle, uri, settings):
    values = {}
    for item in filter(None, settings.split(",")):
        key, value = item.split("=", 1)
        values.update(preset(bundle, uri, value) if key == "preset" else {key: value})
    args = []
    for symbol, value in values.items():
        if symbol == "antialias":
            args += ["--antialias"] if float(value) > 0 else []
        elif symbol == "oversampling":
            # The factor counts only while the anti-aliased mode is on.
            on = float(values.get("antialias", 0)) > 0
            args += ["--oversample", str(int(float(value)))] if on else []
        elif symbol in FX_OPTIONS:
            args += [FX_OPTIONS[symbol], value]
        else:
            raise SystemExit(f"klor-fx has no option for control {symbol}")
    return " ".join(args)


def compare(reference, left_path, right_path):
    ref = array.array("f", samples(reference, 2))  # the bytes, as 32-bit words
    status = 0
    for channel, path in enumerate((left_path, right_path)):
        want = ref[channel::2].tobytes()
        got = samples(path, 1)
        if len(got) != len(want):
            print(f"channel {channel + 1}: {len(got) // 4} frames against {len(want) // 4}")
            status = 1
        elif got != want:
            first = next(i for i in range(0, len(want), 4) if got[i:i + 4] != want[i:i + 4]) // 4
            w, g = (struct.unpack("<f", b[first * 4:first * 4 + 4])[0] for b in (want, got))
            print(f"channel {channel + 1}: frames differ from {first} (klor-fx {w!r}, Ardour {g!r})")
            status = 1
    return status


if __name__ == "__main__":
    command, rest = (sys.argv[1], sys.argv[2:]) if len(sys.argv) > 1 else ("", [])
    if command == "fill" and len(rest) == 3:
        fill(*rest)
    elif command == "ports" and len(rest) == 2:
        print(ports(*rest))
    elif command == "presets" and len(rest) == 2:
        print("\n".join(sorted(preset_labels(triples(f"{rest[0]}/presets.ttl"), rest[1]).values())))
    elif command == "options" and len(rest) == 3:
        print(options(*rest))
    elif command == "compare" and len(rest) == 3:
        sys.exit(compare(*rest))
    else:
        raise SystemExit(__doc__)
