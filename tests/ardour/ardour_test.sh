#!/usr/bin/env bash
# KLOR Distortion in a real DAW: Ardour, headless, on its Dummy backend.
# Records a take onto a stereo track, puts the test signal into it, and
# bounces it through the LV2 plug-in (from this build's bundle) at level
# 0.8, at level 0.8 anti-aliased, and with each of the bundle's presets
# loaded by name. Every bounce must be klor-fx's float output at the same
# settings, bit for bit: with anti-aliasing on, Ardour must have taken the
# plug-in's latency from its latency port and aligned the bounce. Preset
# values are read from the bundle, so the test follows any change to them.
#
#   ardour_test.sh KLOR_FX BUNDLES_DIR
#
# Exit 77 (skipped) where Ardour's Lua session tool is not installed;
# CI's "clients" stage installs it and fails on a skip.
set -euo pipefail

fx=$1
bundles=$(cd "$2" && pwd)  # lilv needs an absolute LV2_PATH
bundle=$bundles/klor-distortion.lv2
here=$(cd "$(dirname "$0")" && pwd)
uri=https://klor.invalid/plugins/distortion

lua=""
for version in 9 8 7; do
  if command -v "ardour$version-lua" >/dev/null; then lua=ardour$version-lua; break; fi
done
if [ -z "$lua" ]; then
  echo "skipped: Ardour's Lua session tool (ardour7-lua or later, Debian package ardour) is not installed"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/klor-ardour-XXXXXX")
trap 'rm -rf "$work"' EXIT
export LV2_PATH=$bundles
# Ardour's configuration and caches of this run only.
export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
audio() { python3 "$here/ardour_audio.py" "$@"; }
fail() { echo "FAILED: $*"; exit 1; }

run_lua() {  # run_lua <log> <script> <args...>: the script's last line must be its own
  local log=$1 script=$2 done_line
  shift 2
  done_line=$(sed -n 's/^print("\([a-z]*\)")$/\1/p' "$here/$script" | tail -1)
  timeout 300 "$lua" "$here/$script" "$@" >"$log" 2>&1 || true
  grep -qx "$done_line" "$log" || { tail -30 "$log"; fail "$lua $script did not finish"; }
}

echo "$("$lua" --version 2>&1 | head -1)"

# 1. A session with one stereo take, then the test signal in its files.
run_lua "$work/record.log" record_session.lua "$work/session" klor 2.5
read -r _ frames left right < <(grep '^take ' "$work/record.log")
audio fill "$work/in.wav" "$left" "$right"
echo "take of $frames frames"

# 2. The cases, each bounced through a fresh instance.
cases=("level-0.8:level=0.8" "antialias-0.8:level=0.8,antialias=1")
while IFS= read -r label; do
  cases+=("preset-${label//[^A-Za-z0-9]/-}:preset=$label")
done < <(audio presets "$bundle" "$uri")
[ ${#cases[@]} -ge 3 ] || fail "the bundle lists no presets for $uri"
run_lua "$work/bounce.log" bounce_cases.lua "$work/session" klor "$uri" \
  "$(audio ports "$bundle" "$uri")" "${cases[@]}"

# 3. Each bounce against klor-fx at the same settings.
failures=0
for entry in "${cases[@]}"; do
  name=${entry%%:*}
  line=$(grep "^bounce $name " "$work/bounce.log") || fail "no bounce for $name"
  read -r _ _ port_latency ardour_latency bounce_left bounce_right <<<"$line"
  # shellcheck disable=SC2046  # options are words
  options=$(audio options "$bundle" "$uri" "${entry#*:}")
  # shellcheck disable=SC2086
  "$fx" -q $options --format wav --float "$work/in.wav" "$work/ref-$name.wav"
  problem=""
  if [[ " $options " == *" --antialias "* ]]; then
    [ "$port_latency" -gt 0 ] || problem="latency port reads $port_latency with anti-aliasing on"
  else
    [ "$port_latency" -eq 0 ] || problem="latency port reads $port_latency with anti-aliasing off"
  fi
  [ "$ardour_latency" -eq "$port_latency" ] ||
    problem="Ardour reports $ardour_latency frames of latency, the port $port_latency"
  if [ -z "$problem" ] && ! audio compare "$work/ref-$name.wav" "$bounce_left" "$bounce_right"; then
    problem="the bounce is not klor-fx's output"
  fi
  if [ -n "$problem" ]; then
    echo "FAILED: $name ($options): $problem"
    failures=$((failures + 1))
  else
    echo "ok: $name ($options), latency $ardour_latency"
  fi
done
[ $failures -eq 0 ]
