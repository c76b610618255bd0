#!/usr/bin/env bash
# Builds and tests both targets (i686, x86_64), each in both configurations:
# debug (assertions on) and release.
#   bash scripts/test.sh         all four presets: debug, release, debug-x64, release-x64
#   bash scripts/test.sh --help  this text
set -euo pipefail
source "$(dirname "$0")/common.sh"
only_help "$@"
prepare
status=0
for preset in debug release debug-x64 release-x64; do
  echo "== ${preset}"
  configure "${preset}"
  cmake --build --preset "${preset}" -j "$(nproc)"
  ctest --preset "${preset}" || status=1
done
exit "${status}"
