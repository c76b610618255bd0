#!/usr/bin/env bash
# Installs what torqa needs on Debian 12, and nothing that is already there.
# Prints one line per step; the package manager's own output goes to
# build/setup.log, whose last lines are printed if a step fails.
#   bash scripts/setup.sh                  as root: building and the tests
#                                          (what scripts/test.sh needs)
#   bash scripts/setup.sh --build          building and running only: CMake,
#                                          the two cross compilers and Wine
#                                          (what scripts/demo.sh needs)
#   bash scripts/setup.sh [--build] PKG... also these Debian packages
#   bash scripts/setup.sh --help           this text
set -euo pipefail
source "$(dirname "$0")/common.sh"
tests=1
extra=()
for arg in "$@"; do
  case "$arg" in
    --help) usage; exit 0 ;;
    --build) tests= ;;
    -*) unknown_argument "$arg" ;;
    *) extra+=("$arg") ;;
  esac
done

# Building for both targets and running under Wine: the cross compilers, and
# Wine with its 32-bit and 64-bit loaders (Debian's wine package brings only
# one of the two).
wanted=(cmake make
  g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
  wine wine32:i386 wine64)
if [ -n "$tests" ]; then
  # GoogleTest's sources; the model checks (spin and the native C compiler);
  # the install test (pkg-config); the API reference and the headless browser
  # that checks its pages; the lint tests.
  wanted+=(googletest spin gcc libc6-dev pkg-config doxygen chromium clang-tidy-16 cppcheck)
fi
wanted+=("${extra[@]}")

have_pkg() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed; }
need=()
for pkg in "${wanted[@]}"; do
  have_pkg "$pkg" || need+=("$pkg")
done
add_arch=
dpkg --print-foreign-architectures | grep -qx i386 || add_arch=1
[ ${#need[@]} -gt 0 ] || [ -n "$add_arch" ] || exit 0

log=build/setup.log
mkdir -p build
: >"$log"
started=$SECONDS
# step DESCRIPTION COMMAND...: one line, the command's output in the log.
step() {
  local what=$1
  shift
  echo "setup: ${what}"
  if ! "$@" >>"$log" 2>&1; then
    echo "setup: that step failed; the end of ${log}:" >&2
    tail -n 20 "$log" | sed 's/^/  /' >&2
    exit 1
  fi
}
export DEBIAN_FRONTEND=noninteractive
if [ -n "$add_arch" ]; then
  step "adding the i386 architecture for 32-bit Wine" dpkg --add-architecture i386
fi
step "updating the package lists" apt-get update
if [ ${#need[@]} -gt 0 ]; then
  step "installing ${#need[@]} packages: ${need[*]}" apt-get install -y --no-install-recommends "${need[@]}"
fi
echo "setup: done in $((SECONDS - started)) s; the package manager's output is in ${log}"
