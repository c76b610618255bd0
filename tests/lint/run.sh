#!/usr/bin/env bash
# Static analysis of torqa's sources (src/) and public headers (include/),
# as the lint tests run it. Prints each finding as file:line:col, message and
# check, then a count; ends non-zero on any finding.
#   run.sh clang-tidy CLANG_TIDY BUILD_DIR COMPILER TRIPLE SOURCE_DIR
#       with the build's compile commands and .clang-tidy; clang parses for
#       TRIPLE with COMPILER's own C++ headers, so it sees what GCC builds
#   run.sh cppcheck CPPCHECK PLATFORM SOURCE_DIR
#       PLATFORM is cppcheck's: win32A (i686) or win64 (x86_64)
set -uo pipefail
usage() { sed -n '2,10s/^# \{0,1\}//p' "$0"; }
case "${1:-}" in
  --help|-h) usage; exit 0 ;;
  clang-tidy) [ $# -eq 6 ] || { usage >&2; exit 2; } ;;
  cppcheck) [ $# -eq 4 ] || { usage >&2; exit 2; } ;;
  *) echo "run.sh: unknown tool: ${1:-(none)}" >&2; usage >&2; exit 2 ;;
esac
tool=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT

if [ "$tool" = clang-tidy ]; then
  tidy=$2 build=$3 compiler=$4 triple=$5 source=$6
  args=(--quiet "-p=$build" "--config-file=$source/.clang-tidy" "--extra-arg=--target=$triple" --extra-arg=-nostdinc++)
  # GCC's C++ library headers; clang brings its own compiler headers, which
  # GCC's intrinsics headers would not parse under.
  while read -r dir; do
    args+=("--extra-arg=-isystem$dir")
  done < <("$compiler" -E -x c++ - -v </dev/null 2>&1 | sed -n '/^#include <...>/,/^End of search list/p' | grep '/include/c++')
  jobs=$(nproc); [ "$jobs" -gt 4 ] && jobs=4
  printf '%s\0' "$source"/src/*.cpp | xargs -0 -n 1 -P "$jobs" "$tidy" "${args[@]}" >"$out" 2>&1
  status=$?
  findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): .*\[[^]]+\]$' "$out" | sort -u)
else
  cppcheck=$2 platform=$3 source=$4
  "$cppcheck" --quiet --std=c++17 --language=c++ "--platform=$platform" --library=windows \
    --enable=warning,style,performance,portability --inline-suppr --error-exitcode=1 \
    -I "$source/include" -I "$source/src" -DTORQA_BUILDING \
    --template='{file}:{line}:{column}: {severity}: {message} [{id}]' "$source/src" "$source/include" >"$out" 2>&1
  status=$?
  findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: [a-z]+: .*\[[^]]+\]$' "$out" | sort -u)
fi

count=0
if [ -n "$findings" ]; then
  count=$(printf '%s\n' "$findings" | wc -l)
  printf '%s\n' "$findings"
fi
if [ "$status" -ne 0 ] && [ "$count" -eq 0 ]; then
  # A failure that is no finding: show everything the tool said.
  cat "$out"
  echo "$tool: failed (exit status $status) without a finding"
  exit 1
fi
echo "$tool: $count finding(s)"
[ "$count" -eq 0 ]
