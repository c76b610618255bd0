#!/usr/bin/env bash
# Builds the release configuration and runs the benchmark under Wine: prints
# the tables and writes them, with the chart, to build/release/bench-results
# (i686) or build/release-x64/bench-results (x86_64, with --x64).
#   bash scripts/bench.sh            full run (a few minutes)
#   bash scripts/bench.sh --quick    seconds, as CI's smoke run
#   bash scripts/bench.sh --publish  full run, then copies the table and the
#                                    chart to bench/results/ and updates the
#                                    README's summary from both targets' tables
#   bash scripts/bench.sh --x64 ...  the same for x86_64; --publish copies to
#                                    bench/results/x86_64/
#   bash scripts/bench.sh --debug    the mutex cases in the debug build, whose
#                                    lock checks they pay for; never published
#   bash scripts/bench.sh --help     this text
set -euo pipefail
source "$(dirname "$0")/common.sh"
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
    --help) usage; exit 0 ;;
    *) unknown_argument "$arg" ;;
  esac
done
preset="${config}${suffix}"
if [ "${config}" = debug ]; then
  [ -z "$publish" ] || { echo "bench.sh: debug figures are not published" >&2; exit 2; }
  mode+=(--only "through a holder")
fi

# The README's summary: the rows of the published tables that carry a goal,
# with the ratio of each target.
summarise() {
  awk '
    function trim(s) { gsub(/^ +| +$/, "", s); return s }
    FNR == 1 { file++ }
    /^Measured on: / { measured[file] = substr($0, 14) }
    /^\| / {
      if (split($0, col, "|") < 8) next
      name = trim(col[2])
      if (name == "Case" || name ~ /^-+$/) next
      if (name != "") current = name
      goal = trim(col[7])
      if (goal == "") next
      key = current SUBSEP trim(col[4])
      if (!(key in goals)) order[++rows] = key
      verdict = goal; sub(/.*\): /, "", verdict)
      sub(/ \(.*/, "", goal)
      goals[key] = goal
      ratio = trim(col[6]); sub(/ .*/, "", ratio)
      value[key, file] = ratio ", " verdict
    }
    END {
      print "| Case | Against | Goal | i686 | x86_64 |"
      print "|---|---|---|---|---|"
      for (i = 1; i <= rows; i++) {
        split(order[i], k, SUBSEP)
        line = "| " k[1] " | " k[2] " | " goals[order[i]]
        for (f = 1; f <= 2; f++) line = line " | " (((order[i], f) in value) ? value[order[i], f] : "–")
        print line " |"
      }
      print ""
      print "Measured on: i686, " measured[1]
      print ""
      print "Measured on: x86_64, " measured[2]
    }' bench/results/bench.md bench/results/x86_64/bench.md
}

prepare gnuplot-nox
configure "${preset}"
cmake --build --preset "${preset}" -j "$(nproc)" --target torqa_bench
results="build/${preset}/bench-results"
rm -rf "$results"
(cd "build/${preset}" && ./wine-run bin/torqa_bench.exe "${mode[@]}" --out bench-results)
# The chart plots cases that a debug run leaves out.
[ "${config}" = debug ] && exit 0
gnuplot -e "folder='$results'; target='${target}'" bench/chart.gp
echo "chart: $results/chart.png"
if [ -n "$publish" ]; then
  published=bench/results
  [ "${target}" = x86_64 ] && published=bench/results/x86_64
  mkdir -p "${published}"
  cp "$results/bench.md" "$results/chart.png" "${published}/"
  summarise >"$results/summary.md"
  awk -v summary="$results/summary.md" '
    /<!-- bench summary begin -->/ { print; while ((getline line < summary) > 0) print line; skip = 1; next }
    /<!-- bench summary end -->/ { skip = 0 }
    !skip' README.md >README.md.new
  mv README.md.new README.md
  echo "published to ${published}/ and the README's summary"
fi
