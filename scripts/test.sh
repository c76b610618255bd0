#!/usr/bin/env bash
# Builds and tests both configurations: debug (assertions on) and release.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Leave no wine server behind once the run is over.
stop_wine() { for prefix in build/*/wineprefix; do [ -d "$prefix" ] && WINEPREFIX="$PWD/$prefix" wineserver -k 2>/dev/null || true; done; }
trap stop_wine EXIT
status=0
for preset in debug release; do
  echo "== ${preset}"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "$(nproc)"
  ctest --preset "${preset}" || status=1
done
exit "${status}"
