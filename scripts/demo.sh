#!/usr/bin/env bash
# The main job: builds torqa.dll (release) and its examples for both targets,
# i686 and x86_64, and runs each example under Wine. Fails if any example's
# own check fails.
set -euo pipefail
source "$(dirname "$0")/common.sh"
status=0
for preset in release release-x64; do
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "$(nproc)"
  target=$([ "${preset}" = release-x64 ] && echo x86_64 || echo i686)
  for example in build/"${preset}"/bin/example_*.exe; do
    name=$(basename "${example}" .exe)
    echo "== ${name#example_} (${target})"
    build/"${preset}"/wine-run "${example}" || { echo "!! ${name#example_} (${target}) failed"; status=1; }
  done
done
exit "${status}"
