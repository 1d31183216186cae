#!/usr/bin/env bash
# Installs the module and the LADSPA object into a temporary prefix (the
# runtime and ladspa components, as a packager splitting them would), then
# runs the installed object through ladspa-sdk's applyplugin: it must find
# the installed module one directory up by itself and give the same output
# as the build tree's object; with the module removed it must refuse to
# instantiate, not crash.
#
# usage: ladspa_install_test.sh CMAKE BUILD_DIR LIBDIR BUILD_OBJECT
set -euo pipefail

cmake=$1 build=$2 libdir=$3 built=$4
command -v applyplugin >/dev/null || { echo "skipped: applyplugin is not installed (ladspa-sdk)"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/klor-ladspa-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

for component in runtime ladspa; do
  "$cmake" --install "$build" --prefix "$prefix" --component "$component" >>"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install --component $component"; }
done
object=$prefix/$libdir/ladspa/klor_distortion_ladspa.so
[ -f "$object" ] || fail "not installed: $libdir/ladspa/klor_distortion_ladspa.so"
[ -f "$prefix/$libdir/libklor_distortion.so" ] || fail "not installed: $libdir/libklor_distortion.so"

# A second of a 16-bit stereo sine (applyplugin reads 16-bit WAV).
python3 - "$work/in.wav" <<'PY'
import math, struct, sys
frames = 48000
data = b"".join(struct.pack("<hh", int(30000 * math.sin(2 * math.pi * 220 * n / 48000)),
                            int(20000 * math.sin(2 * math.pi * 331 * n / 48000))) for n in range(frames))
fmt = struct.pack("<HHIIHH", 1, 2, 48000, 48000 * 4, 4, 16)
with open(sys.argv[1], "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
    f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data)
PY

# applyplugin asks one value per control input: level, gain, mix, anti-aliasing.
applyplugin "$work/in.wav" "$work/installed.wav" "$object" klor_distortion 0.8 -3 1 0 >"$work/run.log" 2>&1 ||
  { cat "$work/run.log" >&2; fail "the installed object did not run"; }
applyplugin "$work/in.wav" "$work/built.wav" "$built" klor_distortion 0.8 -3 1 0 >/dev/null 2>&1 ||
  fail "the build tree's object did not run"
cmp -s "$work/installed.wav" "$work/built.wav" || fail "installed and built objects differ"
cmp -s "$work/installed.wav" "$work/in.wav" && fail "the output is the input"

rm "$prefix/$libdir/libklor_distortion.so"
if applyplugin "$work/in.wav" "$work/none.wav" "$object" klor_distortion 0.8 -3 1 0 >"$work/none.log" 2>&1; then
  fail "instantiated without the module"
fi
grep -q "cannot open the module" "$work/none.log" || { cat "$work/none.log" >&2; fail "no reason given"; }
echo "ok: installed to $libdir/ladspa, module found one directory up, same output as the build tree"
