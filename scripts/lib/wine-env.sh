# Sourced by the scripts: Wine's environment for every run of ours, defined
# once. A caller's own values win.
#   wine_env   (exports WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES, XDG_RUNTIME_DIR)
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

wine_env() {
  # The project's private prefix, made by the Wine session.
  export WINEPREFIX="${WINEPREFIX:-$tavro_root/build/wineprefix}"
  export WINEDEBUG="${WINEDEBUG:--all}"
  # No .NET or browser engine: nothing of ours needs them, and Wine would ask
  # to install them when a prefix is made.
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
  export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-/tmp/tavro-xdg-$UID}"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
}
