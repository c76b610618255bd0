#!/usr/bin/env bash
# Builds the coverage preset (i686, debug, --coverage), runs the suite under
# Wine, which writes the counters beside the objects in the build folder, and
# writes a gcovr report, line and branch, for src/ and include/:
# build/coverage/report/index.html (per line) and summary.txt (per file).
# Branches that only an exception takes, and those the compiler proves
# unreachable, are left out. The report is a map: there is no threshold, and
# the script fails only when the build or a test does.
#   bash scripts/coverage.sh
set -euo pipefail
source "$(dirname "$0")/common.sh"
only_help "$@"
prepare gcovr
configure coverage
cmake --build --preset coverage -j "$(nproc)"
# Only this run's counters. The test programs run one at a time: programs
# ending together would merge their counters into the same files at once.
find build/coverage -name '*.gcda' -delete
status=0
ctest --preset coverage -j 1 || status=1
report=build/coverage/report
rm -rf "$report"
mkdir -p "$report"
gcovr --root . --object-directory build/coverage --exclude-directories 'build/coverage/CMakeFiles' \
  --gcov-executable i686-w64-mingw32-gcov-posix --filter 'src/' --filter 'include/' \
  --exclude-throw-branches --exclude-unreachable-branches \
  --html-details "$report/index.html" --json-summary "$report/summary.json" build/coverage
python3 - "$report/summary.json" >"$report/summary.txt" <<'PY'
import json, sys
summary = json.load(open(sys.argv[1]))
def row(name, d):
    def part(kind):
        total = d[kind + "_total"]
        return f"{d[kind + '_covered']}/{total} ({100 * d[kind + '_covered'] / total:.1f}%)" if total else "-"
    return f"| {name} | {part('line')} | {part('branch')} |"
print("| file | lines | branches |")
print("| --- | --- | --- |")
for f in summary["files"]:
    print(row(f["filename"], f))
print(row("total", summary))
PY
cat "$report/summary.txt"
echo "coverage report: $report/index.html"
exit "$status"
