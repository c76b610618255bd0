#!/usr/bin/env bash
# Installs what building and testing torqa needs on Debian 12, and nothing that
# is already there. Extra Debian packages named as arguments are installed too
# (the benchmark asks for gnuplot-nox this way).
#   bash scripts/setup.sh [package...]  as root
#   bash scripts/setup.sh --help        this text
set -euo pipefail
source "$(dirname "$0")/common.sh"
for arg in "$@"; do
  case "$arg" in
    --help) usage; exit 0 ;;
    -*) unknown_argument "$arg" ;;
  esac
done

need=()
have_pkg() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed; }

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: adding the i386 architecture for 32-bit Wine"
  dpkg --add-architecture i386
  added_arch=1
fi

for pkg in cmake make gcc libc6-dev g++-mingw-w64-i686 binutils-mingw-w64-i686 googletest wine wine32:i386 spin pkg-config "$@"; do
  have_pkg "$pkg" || need+=("$pkg")
done
# The API reference is built by the tests and its pages checked in a
# headless browser.
for pkg in doxygen chromium; do
  have_pkg "$pkg" || need+=("$pkg")
done

# The x86_64 target: its cross compiler and Wine's 64-bit loader (Debian's
# wine package brings only one of the two loaders).
for pkg in g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64; do
  have_pkg "$pkg" || need+=("$pkg")
done

if [ ${#need[@]} -gt 0 ] || [ -n "${added_arch:-}" ]; then
  if [ ${#need[@]} -gt 0 ]; then echo "setup: installing ${need[*]}"; fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  if [ ${#need[@]} -gt 0 ]; then apt-get install -y -qq --no-install-recommends "${need[@]}"; fi
fi
