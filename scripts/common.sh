# Sourced by the project's scripts: run from the project root, with what the
# build needs installed, and leave no wine server behind once the run is over.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh "$@"
stop_wine() { for prefix in build/*/wineprefix; do [ -d "$prefix" ] && WINEPREFIX="$PWD/$prefix" wineserver -k 2>/dev/null || true; done; }
trap stop_wine EXIT
