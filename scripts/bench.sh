#!/usr/bin/env bash
# Builds the release configuration and runs the benchmark under Wine: prints
# the tables and writes them, with the chart, to build/release/bench-results.
#   bash scripts/bench.sh            full run (a few minutes)
#   bash scripts/bench.sh --quick    seconds, as CI's smoke run
#   bash scripts/bench.sh --publish  full run, then copies the table and the
#                                    chart to bench/results/ for the README
set -euo pipefail
cd "$(dirname "$0")/.."
mode=()
publish=
for arg in "$@"; do
  case "$arg" in
    --quick) mode=(--quick) ;;
    --publish) publish=1 ;;
    *) echo "usage: bash scripts/bench.sh [--quick] [--publish]" >&2; exit 2 ;;
  esac
done
bash scripts/setup.sh gnuplot-nox
stop_wine() { [ -d build/release/wineprefix ] && WINEPREFIX="$PWD/build/release/wineprefix" wineserver -k 2>/dev/null; return 0; }
trap stop_wine EXIT
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target torqa_bench
results=build/release/bench-results
rm -rf "$results"
(cd build/release && ./wine-run bin/torqa_bench.exe "${mode[@]}" --out bench-results)
gnuplot -e "folder='$results'" bench/chart.gp
echo "chart: $results/chart.png"
if [ -n "$publish" ]; then
  mkdir -p bench/results
  cp "$results/bench.md" "$results/chart.png" bench/results/
  # The README shows the latest table between its two markers.
  awk -v table="$results/bench.md" '
    /<!-- bench results begin -->/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
    /<!-- bench results end -->/ { skip = 0 }
    !skip' README.md > README.md.new
  mv README.md.new README.md
  echo "published to bench/results/ and README.md"
fi
