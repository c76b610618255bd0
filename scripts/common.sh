# Sourced first by the project's scripts: runs them from the project root and
# gives them the handling of their arguments, then `prepare` installs what the
# build needs, `configure` sets up a preset's tree, and no wine server of
# those trees is left behind once the run is over. A script
# reads its arguments before it prepares, so that `--help` and a mistyped
# argument install nothing.
script_path="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "${BASH_SOURCE[0]}")/.."
project_root=$PWD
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
# Configures a preset's build tree, and marks its wine prefix as this run's.
configured_presets=()
configure() {
  configured_presets+=("$1")
  cmake --preset "$1" >/dev/null
}
# Only the prefixes of this run's trees: another script's run in the same
# checkout (a long soak, say) keeps its wine server.
stop_wine() {
  for preset in "${configured_presets[@]}"; do
    prefix="${project_root}/build/${preset}/wineprefix"
    if [ -d "$prefix" ]; then WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true; fi
  done
}
# Installs what the script needs (scripts/setup.sh: everything the tests need,
# or with --build only what building and running does), and the extra Debian
# packages named.
prepare() {
  bash scripts/setup.sh "$@"
  trap stop_wine EXIT
}
