# Sourced first by the project's scripts: runs them from the project root and
# gives them the handling of their arguments, then `prepare` installs what the
# build needs and leaves no wine server behind once the run is over. A script
# reads its arguments before it prepares, so that `--help` and a mistyped
# argument install nothing.
script_path="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# Prints the script's usage: its leading comment.
usage() { sed -n '2,/^[^#]/ s/^# \{0,1\}//p' "${script_path}"; }
# Ends the script on an argument it does not know.
unknown_argument() {
  echo "$(basename "$0"): unknown argument '$1'; see: bash scripts/$(basename "$0") --help" >&2
  exit 2
}
# The whole of the handling for a script that takes no argument but --help.
only_help() {
  for arg in "$@"; do
    case "$arg" in
      --help) usage; exit 0 ;;
      *) unknown_argument "$arg" ;;
    esac
  done
}
stop_wine() { for prefix in build/*/wineprefix; do [ -d "$prefix" ] && WINEPREFIX="$PWD/$prefix" wineserver -k 2>/dev/null || true; done; }
# Installs what the build needs, and the extra Debian packages named.
prepare() {
  bash scripts/setup.sh "$@"
  trap stop_wine EXIT
}
