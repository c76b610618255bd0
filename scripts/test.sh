#!/usr/bin/env bash
# Builds and tests both targets (i686, x86_64), each in both configurations:
# debug (assertions on) and release.
#   bash scripts/test.sh         all four presets: debug, release, debug-x64, release-x64
#   bash scripts/test.sh -j N    N build jobs and N tests at a time (default: the processors available)
#   bash scripts/test.sh --help  this text
set -euo pipefail
source "$(dirname "$0")/common.sh"
jobs="$(nproc)"
while [ "$#" -gt 0 ]; do
  case "$1" in
    --help) usage; exit 0 ;;
    -j)
      [ "$#" -ge 2 ] || unknown_argument "$1"
      jobs="$2"
      shift 2
      ;;
    -j*)
      jobs="${1#-j}"
      shift
      ;;
    *) unknown_argument "$1" ;;
  esac
done
case "${jobs}" in
  '' | *[!0-9]* | 0) unknown_argument "-j ${jobs}" ;;
esac
prepare
status=0
for preset in debug release debug-x64 release-x64; do
  echo "== ${preset}"
  configure "${preset}"
  cmake --build --preset "${preset}" -j "${jobs}"
  ctest --preset "${preset}" -j "${jobs}" || status=1
done
exit "${status}"
