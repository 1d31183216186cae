#!/usr/bin/env bash
# Validates the bundle's Turtle files with lv2_validate against the LV2
# vocabularies that lv2-dev installs (sord_validate comes from sordi): no
# errors and no warnings, for all files together, and for the manifest and
# each plug-in's file on its own (a host scanning manifest.ttl alone must find
# every name and label there). Exits 77 (skipped) when the validator is not
# installed.
set -euo pipefail
bundle=$1
if ! command -v lv2_validate >/dev/null || ! command -v sord_validate >/dev/null; then
  echo "lv2_validate or sord_validate not found (Debian packages lv2-dev, sordi)"
  exit 77
fi
files=(manifest.ttl klor-distortion.ttl klor-distortion-mono.ttl presets.ttl)
for file in "${files[@]}"; do
  [ -f "$bundle/$file" ] || { echo "missing $bundle/$file"; exit 1; }
done
validate() {
  local status=0 report
  report=$(lv2_validate "$@" 2>&1) || status=$?
  echo "$report"
  if [ $status -ne 0 ]; then echo "lv2_validate exited with $status on $*"; return 1; fi
  if ! grep -q "Found 0 errors" <<<"$report"; then echo "no '0 errors' line for $*"; return 1; fi
  if grep -E "^(error|warning):" <<<"$report"; then echo "validator complaints above, $*"; return 1; fi
}
failed=0
validate "${files[@]/#/$bundle/}" || failed=1
# presets.ttl speaks of the plug-ins the manifest declares, so it goes with it.
validate "$bundle/manifest.ttl" || failed=1
validate "$bundle/klor-distortion.ttl" || failed=1
validate "$bundle/klor-distortion-mono.ttl" || failed=1
validate "$bundle/manifest.ttl" "$bundle/presets.ttl" || failed=1
exit $failed
