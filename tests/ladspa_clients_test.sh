#!/usr/bin/env bash
# Runs the LADSPA object through the clients people use and compares their
# float output with klor-fx's:
#   analyseplugin, listplugins  list both plug-ins cleanly (ladspa-sdk)
#   ffmpeg's ladspa filter      byte for byte: both plug-ins at two levels,
#                               the mono one on a stereo file (one instance
#                               per channel), gain and mix, and the
#                               anti-aliased mode with ffmpeg's latency
#                               compensation against klor-fx --antialias
#   sox's ladspa effect         within 1e-6: sox carries samples as 32-bit
#                               integers, so a float file comes back rounded
#   GStreamer's ladspa elements byte for byte
# A client that is not installed is skipped with a message; with none
# installed the test is skipped (exit 77). CI installs them first.
#
#   ladspa_clients_test.sh KLOR_FX MODULE LADSPA_OBJECT
set -euo pipefail

fx=$1 module=$2
object=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LADSPA_PATH=$(dirname "$object")
# A registry of our own, so a stale user cache cannot hide the plug-ins.
export GST_REGISTRY=$work/gst-registry.bin
stereo=klor_distortion mono=klor_distortion_mono
# GStreamer names each element after the file and the label.
element=ladspa-klor-distortion-ladspa-so-klor-distortion

have() {  # have <what> <install hint> <command...>: runs the probe quietly
  local what=$1 hint=$2; shift 2
  if "$@" >/dev/null 2>&1; then return 0; fi
  echo "skipped: $what is not installed ($hint)"
  return 1
}
has_ffmpeg_ladspa() {  # read whole: grep -q closing the pipe early would fail it
  local filters
  filters=$(ffmpeg -hide_banner -filters 2>/dev/null) && grep -q ' ladspa ' <<<"$filters"
}
have_ffmpeg=0 have_sox=0 have_gst=0 have_sdk=0
have "ffmpeg with the ladspa filter" "Debian package ffmpeg" has_ffmpeg_ladspa && have_ffmpeg=1
have "sox" "Debian package sox" sox --version && have_sox=1
have "GStreamer's ladspa elements" "gstreamer1.0-tools, gstreamer1.0-plugins-bad" \
  gst-inspect-1.0 "$element" && have_gst=1
have "analyseplugin" "Debian package ladspa-sdk" command -v analyseplugin && have_sdk=1
if [ $((have_ffmpeg + have_sox + have_gst + have_sdk)) -eq 0 ]; then
  exit 77
fi

failures=0
verdict() {  # verdict <what> <command...>
  local what=$1; shift
  local said
  if said=$("$@" 2>&1); then
    echo "ok: $what${said:+ ($said)}"
  else
    echo "FAILED: $what"
    [ -n "$said" ] && sed 's/^/  /' <<<"$said"
    failures=$((failures + 1))
  fi
}
same() { python3 "$here/client_hosts_wav.py" compare "$1" "$2"; }
close() { python3 "$here/ladspa_clients_close.py" "$1" "$2" 1e-6; }

if [ $have_sdk -eq 1 ]; then
  lists_cleanly() {
    local listing
    listing=$(analyseplugin "$object" 2>&1) || return 1
    if grep -qi 'warning\|error' <<<"$listing"; then echo "$listing"; return 1; fi
    for label in "$stereo" "$mono"; do
      grep -q "Plugin Label: \"$label\"" <<<"$listing" || { echo "no $label"; return 1; }
    done
    listplugins | grep -q "$object" || { echo "listplugins does not find it"; return 1; }
  }
  verdict "analyseplugin and listplugins list both plug-ins" lists_cleanly
fi

# Two seconds of two unrelated signals with peaks above full scale, as
# 32-bit float WAV; the mono file is the first of them.
python3 "$here/client_hosts_wav.py" write "$work/in-stereo.wav" 2
python3 "$here/client_hosts_wav.py" write "$work/in-mono.wav" 1
ref() {  # ref <out> <in> <klor-fx options...>
  local out=$1 in=$2; shift 2
  "$fx" -q --float --plugin "$module" "$@" "$in" "$out"
}

ffmpeg_run() {  # ffmpeg_run <in> <out> <filter options>
  ffmpeg -v error -nostdin -y -i "$1" -af "ladspa=file=$object:$3" -c:a pcm_f32le "$2"
}
if [ $have_ffmpeg -eq 1 ]; then
  for level in 0.3 0.8; do
    ref "$work/ref-s.wav" "$work/in-stereo.wav" --level "$level"
    ref "$work/ref-m.wav" "$work/in-mono.wav" --level "$level"
    ffmpeg_run "$work/in-stereo.wav" "$work/ff-s.wav" "plugin=$stereo:controls=c0=$level"
    verdict "ffmpeg ladspa, $stereo, level $level" same "$work/ref-s.wav" "$work/ff-s.wav"
    ffmpeg_run "$work/in-mono.wav" "$work/ff-m.wav" "plugin=$mono:controls=c0=$level"
    verdict "ffmpeg ladspa, $mono, level $level" same "$work/ref-m.wav" "$work/ff-m.wav"
    ffmpeg_run "$work/in-stereo.wav" "$work/ff-ms.wav" "plugin=$mono:controls=c0=$level"
    verdict "ffmpeg ladspa, $mono on each channel of a stereo file, level $level" \
      same "$work/ref-s.wav" "$work/ff-ms.wav"
  done
  ref "$work/ref-g.wav" "$work/in-stereo.wav" --level 0.9 --gain -6 --mix 0.5
  ffmpeg_run "$work/in-stereo.wav" "$work/ff-g.wav" "plugin=$stereo:controls=c0=0.9|c1=-6|c2=0.5"
  verdict "ffmpeg ladspa, $stereo, -6 dB, mix 0.5" same "$work/ref-g.wav" "$work/ff-g.wav"
  ref "$work/ref-a.wav" "$work/in-stereo.wav" --level 0.8 --antialias
  ffmpeg_run "$work/in-stereo.wav" "$work/ff-a.wav" "plugin=$stereo:latency=1:controls=c0=0.8|c3=1"
  verdict "ffmpeg ladspa, $stereo, anti-aliased, latency compensated" same "$work/ref-a.wav" "$work/ff-a.wav"
fi

if [ $have_sox -eq 1 ]; then
  # Within full scale, so that sox's integer samples clip nothing. sox asks
  # a value for every control port, the latency output too: level, gain,
  # mix, anti-aliasing, then 0 for latency.
  for variant in stereo mono; do
    sox -V1 "$work/in-$variant.wav" -e floating-point -b 32 "$work/sox-in-$variant.wav" vol 0.7
  done
  ref "$work/ref-s.wav" "$work/sox-in-stereo.wav" --level 0.8
  ref "$work/ref-m.wav" "$work/sox-in-mono.wav" --level 0.8
  verdict "sox ladspa (by label through LADSPA_PATH), $stereo" \
    sox -V1 "$work/sox-in-stereo.wav" -e floating-point -b 32 "$work/sox-s.wav" \
      ladspa klor_distortion_ladspa "$stereo" 0.8 0 1 0 0
  verdict "sox ladspa, $stereo, against klor-fx" close "$work/ref-s.wav" "$work/sox-s.wav"
  verdict "sox ladspa (by full path), $mono" \
    sox -V1 "$work/sox-in-mono.wav" -e floating-point -b 32 "$work/sox-m.wav" \
      ladspa "$object" "$mono" 0.8 0 1 0 0
  verdict "sox ladspa, $mono, against klor-fx" close "$work/ref-m.wav" "$work/sox-m.wav"
  verdict "sox ladspa -r, $mono on each channel" \
    sox -V1 "$work/sox-in-stereo.wav" -e floating-point -b 32 "$work/sox-r.wav" \
      ladspa -r "$object" "$mono" 0.8 0 1 0 0
  verdict "sox ladspa -r, $mono on each channel, against klor-fx" close "$work/ref-s.wav" "$work/sox-r.wav"
fi

gst_run() {  # gst_run <in> <out> <element and properties...>
  local in=$1 out=$2; shift 2
  gst-launch-1.0 -q filesrc location="$in" ! wavparse ! audioconvert ! audio/x-raw,format=F32LE \
    ! "$@" ! audioconvert ! audio/x-raw,format=F32LE ! wavenc ! filesink location="$out"
}
if [ $have_gst -eq 1 ]; then
  for variant in stereo mono; do
    suffix=${variant/stereo/}
    suffix=${suffix:+-$suffix}
    ref "$work/ref.wav" "$work/in-$variant.wav" --level 0.8 --gain -3 --mix 0.75
    gst_run "$work/in-$variant.wav" "$work/gst.wav" "$element$suffix" level=0.8 output-gain=-3 mix=0.75
    verdict "GStreamer $element$suffix, level 0.8, -3 dB, mix 0.75" same "$work/ref.wav" "$work/gst.wav"
  done
fi

[ $failures -eq 0 ]
