#!/usr/bin/env bash
# Runs the LV2 bundle through the clients people use (ffmpeg's lv2 filter,
# GStreamer's LV2 elements) and compares their float output with klor-fx's,
# byte for byte over the data chunk, at two levels, for the stereo plug-in
# on a stereo file and the mono plug-in on a mono file. A client that is not
# installed is skipped with a message; with none installed the test is
# skipped (exit 77). CI installs both before running it.
#
#   client_hosts_test.sh KLOR_FX MODULE BUNDLES_DIR
set -euo pipefail

fx=$1 module=$2
bundles=$(cd "$3" && pwd)  # lilv takes only absolute paths
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LV2_PATH=$bundles
# A registry of our own, so a stale user cache cannot hide the bundle.
export GST_REGISTRY=$work/gst-registry.bin

have_ffmpeg=0 have_gst=0
filters=$(ffmpeg -hide_banner -filters 2>/dev/null || true)
if command -v ffmpeg >/dev/null && grep -q ' lv2 ' <<<"$filters"; then
  have_ffmpeg=1
else
  echo "skipped: ffmpeg with the lv2 filter is not installed (Debian package ffmpeg)"
fi
element=klor-invalid-plugins-distortion
if command -v gst-launch-1.0 >/dev/null && gst-inspect-1.0 "$element" >/dev/null 2>&1; then
  have_gst=1
else
  echo "skipped: GStreamer's LV2 elements are not installed" \
       "(gstreamer1.0-tools, gstreamer1.0-plugins-bad)"
fi
if [ $have_ffmpeg -eq 0 ] && [ $have_gst -eq 0 ]; then
  exit 77
fi

# Two seconds of two unrelated signals with peaks above full scale, as
# 32-bit float WAV; the mono file is the first of them.
python3 "$here/client_hosts_wav.py" write "$work/in-stereo.wav" 2
python3 "$here/client_hosts_wav.py" write "$work/in-mono.wav" 1

failures=0
compare() {  # compare <what> <reference.wav> <candidate.wav>
  if python3 "$here/client_hosts_wav.py" compare "$2" "$3"; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    failures=$((failures + 1))
  fi
}

for variant in stereo mono; do
  suffix=${variant/stereo/}
  suffix=${suffix:+-$suffix}
  in=$work/in-$variant.wav
  for level in 0.3 0.8; do
    ref=$work/ref-$variant-$level.wav
    "$fx" -q --level "$level" --plugin "$module" "$in" "$ref"
    if [ $have_ffmpeg -eq 1 ]; then
      # The URI's colon is escaped once for the filter's options and once
      # for the filter graph.
      ffmpeg -v error -nostdin -y -i "$in" \
        -af "lv2=p=https\\\\\\://klor.invalid/plugins/distortion$suffix:c=level=$level" \
        -c:a pcm_f32le "$work/ffmpeg.wav"
      compare "ffmpeg lv2 filter, $variant, level $level" "$ref" "$work/ffmpeg.wav"
    fi
    if [ $have_gst -eq 1 ]; then
      # GStreamer gives every LV2 toggle the default false: enabled=true is
      # needed or the element bypasses.
      gst-launch-1.0 -q filesrc location="$in" ! wavparse ! audioconvert \
        ! audio/x-raw,format=F32LE ! "$element$suffix" level="$level" enabled=true \
        ! audioconvert ! audio/x-raw,format=F32LE ! wavenc \
        ! filesink location="$work/gst.wav"
      compare "GStreamer $element$suffix, level $level" "$ref" "$work/gst.wav"
    fi
  done
done

[ $failures -eq 0 ]
