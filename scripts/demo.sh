#!/usr/bin/env bash
# The main job: builds torqa.dll (release) and its examples, and runs each
# example under Wine. Fails if any example's own check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Leave no wine server behind once the run is over.
stop_wine() { for prefix in build/*/wineprefix; do [ -d "$prefix" ] && WINEPREFIX="$PWD/$prefix" wineserver -k 2>/dev/null || true; done; }
trap stop_wine EXIT
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
status=0
for example in build/release/bin/example_*.exe; do
  name=$(basename "${example}" .exe)
  echo "== ${name#example_}"
  build/release/wine-run "${example}" || { echo "!! ${name#example_} failed"; status=1; }
done
exit "${status}"
