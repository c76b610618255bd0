#!/usr/bin/env bash
# Builds the release configuration and runs the benchmark under Wine: prints
# the tables and writes them, with the chart, to build/release/bench-results
# (i686) or build/release-x64/bench-results (x86_64, with --x64).
#   bash scripts/bench.sh            full run (a few minutes)
#   bash scripts/bench.sh --quick    seconds, as CI's smoke run
#   bash scripts/bench.sh --publish  full run, then copies the table and the
#                                    chart to bench/results/ for the README
#   bash scripts/bench.sh --x64 ...  the same for x86_64; --publish copies to
#                                    bench/results/x86_64/ and leaves the README
#   bash scripts/bench.sh --debug    the mutex cases in the debug build, whose
#                                    lock checks they pay for; never published
set -euo pipefail
source "$(dirname "$0")/common.sh" gnuplot-nox
mode=()
publish=
config=release
suffix=
target=i686
for arg in "$@"; do
  case "$arg" in
    --quick) mode=(--quick) ;;
    --publish) publish=1 ;;
    --x64) suffix=-x64 target=x86_64 ;;
    --debug) config=debug ;;
    *) echo "usage: bash scripts/bench.sh [--quick] [--publish] [--x64] [--debug]" >&2; exit 2 ;;
  esac
done
preset="${config}${suffix}"
if [ "${config}" = debug ]; then
  [ -z "$publish" ] || { echo "bench.sh: debug figures are not published" >&2; exit 2; }
  mode+=(--only "through a holder")
fi
cmake --preset "${preset}" >/dev/null
cmake --build --preset "${preset}" -j "$(nproc)" --target torqa_bench
results="build/${preset}/bench-results"
rm -rf "$results"
(cd "build/${preset}" && ./wine-run bin/torqa_bench.exe "${mode[@]}" --out bench-results)
# The chart plots cases that a debug run leaves out.
[ "${config}" = debug ] && exit 0
gnuplot -e "folder='$results'; target='${target}'" bench/chart.gp
echo "chart: $results/chart.png"
if [ -n "$publish" ] && [ "${target}" = x86_64 ]; then
  # The README shows the i686 table; the x86_64 one is kept beside it.
  mkdir -p bench/results/x86_64
  cp "$results/bench.md" "$results/chart.png" bench/results/x86_64/
  echo "published to bench/results/x86_64/"
elif [ -n "$publish" ]; then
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
