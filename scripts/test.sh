#!/usr/bin/env bash
# Builds and tests both targets (i686, x86_64), each in both configurations:
# debug (assertions on) and release.
set -euo pipefail
source "$(dirname "$0")/common.sh"
status=0
for preset in debug release debug-x64 release-x64; do
  echo "== ${preset}"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "$(nproc)"
  ctest --preset "${preset}" || status=1
done
exit "${status}"
