#!/bin/sh
# tools_no_cairo_needed.sh FILE...: fails when any FILE (klor-fx, the Python
# extension) has a NEEDED entry for libcairo, i.e. maps cairo's whole
# dependency tree at start-up instead of loading it for a picture. Each
# file must show its NEEDED entry for libsndfile, so that a readelf whose
# output is not understood cannot pass.
status=0
for file in "$@"; do
  dynamic=$(readelf -d "$file") || { echo "cannot read $file"; exit 1; }
  if ! printf '%s\n' "$dynamic" | grep -q '(NEEDED).*\[libsndfile\.so'; then
    echo "$file: no NEEDED entry for libsndfile seen in readelf -d:"
    printf '%s\n' "$dynamic"
    status=1
  fi
  if printf '%s\n' "$dynamic" | grep '(NEEDED).*\[libcairo'; then
    echo "$file links libcairo"
    status=1
  fi
done
exit $status
