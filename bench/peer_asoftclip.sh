#!/usr/bin/env bash
# klor-fx's oversampled mode against ffmpeg's asoftclip filter oversampling
# by the same factor: the same raw stereo float (48 kHz, a 997 Hz sine of 0.9
# with a little noise) fed to each process on standard input, output to
# /dev/null; CPU time (user + system) of each process; runs interleaved
# (klor-fx M, asoftclip M, for every factor, then again), medians printed.
#
#   bench/peer_asoftclip.sh [BUILD_DIR]      (bench/run-bench runs it)
#
# Environment: KLOR_BENCH_CPU (CPU to pin to, default the last one),
# KLOR_PEER_RUNS (runs of each, default 7), KLOR_PEER_SECONDS (length of the
# input, default 60).
#
# klor-fx takes `--oversample M`; a klor-fx without it (the mode fixed at 4x
# behind `--antialias`) is measured at 4x only, and the other factors are
# marked as not run. Prints one line per factor:
#   factor M: klor-fx X ms, asoftclip Y ms, klor-fx / asoftclip R (goal <= 0.1)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$(dirname "$here")/build"}
fx="$build/klor-fx/klor-fx"
cpu=${KLOR_BENCH_CPU:-$(( $(nproc) - 1 ))}
runs=${KLOR_PEER_RUNS:-7}
seconds=${KLOR_PEER_SECONDS:-60}
factors=(2 4 8 16)

command -v ffmpeg >/dev/null || { echo "peer: ffmpeg not found, not run"; exit 0; }
[ -x "$fx" ] || { echo "peer: $fx not built, not run"; exit 0; }
pin=(taskset -c "$cpu")
command -v taskset >/dev/null || pin=()
# The system's python3 (an interpreter manager's shim may sit first on PATH).
python=/usr/bin/python3
[ -x "$python" ] || python=python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input="$work/in.f32"
ffmpeg -v error -f lavfi -i "sine=frequency=997:sample_rate=48000:duration=$seconds" \
  -f lavfi -i "anoisesrc=color=white:amplitude=0.01:sample_rate=48000:duration=$seconds" \
  -filter_complex "[0:a]volume=1.8[s];[s][1:a]amix=inputs=2:normalize=0,aformat=channel_layouts=stereo" \
  -f f32le -ar 48000 -ac 2 "$input"

# The help read whole first: `grep -q` leaving a pipe early can kill the
# writer with SIGPIPE, which pipefail would take for "no --oversample".
help_text=$("$fx" --help 2>&1 || true)
if grep -q -- "--oversample" <<<"$help_text"; then
  klor_args() { echo "--oversample $1"; }
else
  klor_args() { [ "$1" = 4 ] && echo "--antialias" || echo ""; }
fi

# cpu_ms <command...>: CPU time (user + system) of the command and its
# children in milliseconds, from getrusage, stdin from the input, stdout
# discarded; "nan" when it fails.
cpu_ms() {
  "$python" - "$input" "${pin[@]}" "$@" <<'PY'
import os, resource, subprocess, sys
with open(sys.argv[1], "rb") as source, open(os.devnull, "wb") as sink:
    code = subprocess.call(sys.argv[2:], stdin=source, stdout=sink, stderr=subprocess.DEVNULL)
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print("nan" if code else f"{(usage.ru_utime + usage.ru_stime) * 1000:.1f}")
PY
}

declare -A klor soft
for ((r = 0; r < runs; ++r)); do
  for m in "${factors[@]}"; do
    args=$(klor_args "$m")
    if [ -n "$args" ]; then
      # shellcheck disable=SC2086
      klor[$m]+="$(cpu_ms "$fx" - - --raw 2:48000 --level 0.8 -q $args) "
    fi
    soft[$m]+="$(cpu_ms ffmpeg -v error -f f32le -ar 48000 -ac 2 -i - \
                   -af "asoftclip=oversample=$m" -f f32le -) "
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "klor-fx against ffmpeg asoftclip, ${seconds} s of raw stereo float at 48 kHz," \
     "CPU time per process, medians of $runs interleaved runs, pinned to CPU $cpu"
for m in "${factors[@]}"; do
  s=$(median <<<"${soft[$m]}")
  if [ -z "${klor[$m]:-}" ]; then
    printf "  factor %2d: klor-fx not run (no --oversample), asoftclip %7.1f ms\n" "$m" "$s"
    continue
  fi
  k=$(median <<<"${klor[$m]}")
  awk -v m="$m" -v k="$k" -v s="$s" 'BEGIN {
    r = k / s
    printf "  factor %2d: klor-fx %7.1f ms, asoftclip %7.1f ms, klor-fx / asoftclip %.3f (goal <= 0.1): %s\n",
           m, k, s, r, (r <= 0.1 ? "met" : "NOT MET") }'
done
