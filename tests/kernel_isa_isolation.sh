#!/usr/bin/env bash
# Code built for AVX2 or AVX-512 stays in the objects built for it, and the
# linker can never take it for code that runs on a CPU without it. Checked on
# the objects as archived: the library's (the same objects make the module),
# the CPU probe's (klor_cpu) and klor-fx's (its quantiser and statistics
# kernels):
#
#   object                      may contain               may define externally
#   --------------------------  ------------------------  ---------------------
#   *_avx512.cpp.o              anything                  data only (its table)
#   *_avx2.cpp.o                VEX, no AVX-512           data only (its table)
#   every other object          no VEX or EVEX at all     anything
#
# "Data only": no external or weak code symbol and no COMDAT group holding
# code, the two ways a function compiled there could be shared or picked by
# the linker (an inline function or template instantiated outside an
# anonymous namespace shows up as a weak symbol in a COMDAT group of its own
# .text section). Weak data is harmless and allowed: sanitizer builds add
# DW.ref.__gxx_personality_v0, a pointer in a COMDAT group.
#
# So that the checks cannot pass on nothing: every kernel object named in
# `required` below must be in one of the archives, each AVX2 one must use
# VEX code in its Avx2Lanes loops and each AVX-512 one EVEX code in its
# Avx512Lanes loops.
#
#   kernel_isa_isolation.sh <libklor_static.a> [<other archive>...]
set -euo pipefail
fail=0
problem() { echo "FAIL: $*"; fail=1; }

# member, and the lane type whose loops it must hold ("-" for none).
required="distortion_kernels_sse2.cpp.o -
distortion_kernels_avx2.cpp.o Avx2Lanes
distortion_kernels_avx512.cpp.o Avx512Lanes
fx_quantise_kernels_sse2.cpp.o -
fx_quantise_kernels_avx2.cpp.o Avx2Lanes
fx_signal_stats_sse2.cpp.o -
fx_signal_stats_avx2.cpp.o Avx2Lanes
fx_signal_stats_avx512.cpp.o Avx512Lanes"

all_members=""
all_vector_use=""
check_archive() {
archive=$1
[ -f "$archive" ] || { problem "no archive at $archive"; return; }

# One line per instruction that needs more than the x86-64 baseline:
#   <member> <level> <function>
# level: avx (VEX-encoded: v... mnemonics, ymm) or avx512 (zmm, opmask
# registers and instructions, xmm/ymm 16-31).
vector_use=$(objdump -d --no-show-raw-insn -C "$archive" | awk '
    /:[ \t]+file format / { member = $1; sub(/:$/, "", member); next }
    /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next }
    /^ *[0-9a-f]+:\t/ {
        split($0, part, "\t")
        insn = part[2]
        mnemonic = insn; sub(/ .*/, "", mnemonic)
        if (insn ~ /%zmm|%k[0-7]|%[xy]mm(1[6-9]|2[0-9]|3[01])/ || mnemonic ~ /^k/) {
            print member, "avx512", fn
        } else if (mnemonic ~ /^v/ || insn ~ /%ymm/) {
            print member, "avx", fn
        }
    }' | sort -u)

all_members+=$(ar t "$archive")$'\n'
all_vector_use+=$vector_use$'\n'

while read -r member level function; do
  [ -n "$member" ] || continue
  case "$member" in
    *_avx512.cpp.o) ;;
    *_avx2.cpp.o)
      [ "$level" = avx ] || problem "$member: AVX-512 instruction in $function" ;;
    *) problem "$member: $level instruction in $function (built for the baseline)" ;;
  esac
done <<<"$vector_use"


# Externally visible definitions of the vector objects: nm -A prints
# "<archive>:<member>:<address> <type> <name>"; lowercase types are local.
while read -r location type name; do
  member=${location#"$archive":}
  member=${member%%:*}
  case "$member" in *_avx2.cpp.o | *_avx512.cpp.o) ;; *) continue ;; esac
  case "$type" in
    D | R | B | V | u) ;;  # data: the kernel table, weak or unique objects
    *) problem "$member: external or weak code symbol '$name' (type $type)" ;;
  esac
done < <(nm -A -C --defined-only "$archive" | awk '$2 ~ /^[A-Zuvw]$/')

# readelf -g lists each COMDAT group and then its sections, one a line.
groups=$(readelf -g -W "$archive" | awk '
    /^File: / { vector = ($2 ~ /_avx(2|512)\.cpp\.o\)$/); file = $2; next }
    /COMDAT group section/ { group = $0; next }
    vector && /^ +\[ *[0-9]+\] +\.text/ { print file ": " group }' | sort -u)
[ -z "$groups" ] || problem "COMDAT groups holding code in vector objects:"$'\n'"$groups"
}

# An archive this build does not make (klor-fx in a build without tools)
# comes as an empty argument and is left out.
for archive in "$@"; do
  [ -n "$archive" ] || continue
  check_archive "$archive"
done

fx_given=no
for archive in "$@"; do
  case "$archive" in *klor_fx_core*) fx_given=yes ;; esac
done
while read -r member lanes; do
  case "$member" in fx_*) [ "$fx_given" = yes ] || continue ;; esac
  grep -qx "$member" <<<"$all_members" || { problem "$member is in none of the archives"; continue; }
  case "$lanes" in
    Avx2Lanes) level=avx ;;
    Avx512Lanes) level=avx512 ;;
    *) continue ;;
  esac
  grep -q "^${member//./\\.} $level .*$lanes" <<<"$all_vector_use" ||
    problem "$member has no $level code in its $lanes loops"
done <<<"$required"
vector_use=$all_vector_use

if [ $fail -eq 0 ]; then
  echo "ok: AVX2 and AVX-512 code only in their own objects, which export only data"
  echo "$vector_use" | awk 'NF { n[$1 " " $2]++ } END { for (k in n) print "  " k ": " n[k] " functions" }' |
    sort
fi
exit $fail
