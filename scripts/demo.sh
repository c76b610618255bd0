#!/usr/bin/env bash
# The main job: builds torqa.dll (release) and its examples, and nothing else,
# for both targets, i686 and x86_64 (presets demo and demo-x64), runs each
# example under Wine and ends with the count of examples that passed and
# failed. Fails if any example's own check fails.
#   bash scripts/demo.sh         build and run
#   bash scripts/demo.sh --help  this text
set -euo pipefail
source "$(dirname "$0")/common.sh"
only_help "$@"
prepare --build
passed=0
failed=0
for preset in demo demo-x64; do
  target=$([ "${preset}" = demo-x64 ] && echo x86_64 || echo i686)
  echo "== building for ${target}"
  configure "${preset}"
  # One line per target built; the whole log only when the build fails.
  log="build/${preset}/build.log"
  if ! cmake --build --preset "${preset}" -j "$(nproc)" 2>&1 | tee "${log}" |
    { grep --line-buffered -o 'Built target .*' || true; }; then
    cat "${log}"
    exit 1
  fi
  for example in build/"${preset}"/bin/example_*.exe; do
    name=$(basename "${example}" .exe)
    echo "== ${name#example_} (${target})"
    if build/"${preset}"/wine-run "${example}"; then
      passed=$((passed + 1))
    else
      echo "!! ${name#example_} (${target}) failed"
      failed=$((failed + 1))
    fi
  done
done
echo "${passed} passed, ${failed} failed"
[ "${failed}" -eq 0 ]
