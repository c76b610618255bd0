#!/usr/bin/env bash
# Builds the release soak program and runs it under Wine: randomised workloads
# against torqa.dll, a progress line every few seconds and a verdict line at
# the end; it ends non-zero with the first invariant that failed and the seed
# that replays the run's schedule choices.
#   bash scripts/soak.sh                 ten minutes on i686
#   bash scripts/soak.sh --minutes N     N minutes
#   bash scripts/soak.sh --x64           on x86_64 (the release-x64 build)
#   bash scripts/soak.sh --seed S        replay the choices of seed S
#   bash scripts/soak.sh --only NAME     one workload: queue, recursive, threads or once
set -euo pipefail
source "$(dirname "$0")/common.sh"
minutes=10
preset=release
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --minutes) [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "soak.sh: --minutes needs a whole number" >&2; exit 2; }; minutes=$2; shift ;;
    --seed) [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "soak.sh: --seed needs a number" >&2; exit 2; }; extra+=(--seed "$2"); shift ;;
    --only) [ -n "${2:-}" ] || { echo "soak.sh: --only needs a workload" >&2; exit 2; }; extra+=(--only "$2"); shift ;;
    --x64) preset=release-x64 ;;
    *) unknown_argument "$1" ;;
  esac
  shift
done
prepare
configure "${preset}"
cmake --build --preset "${preset}" -j "$(nproc)" --target torqa_soak
cd "build/${preset}"
./wine-run bin/torqa_soak.exe --seconds $((minutes * 60)) "${extra[@]}"
