#!/usr/bin/env bash
# The test session proper, run by scripts/test inside the 32-bit namespace: a
# private X server and a persistent wineserver around one CTest run.
set -uo pipefail
. "$(dirname "$0")/common.sh"
cd "$tavro_root"
. scripts/lib/wine-session.sh
wine_session_start
trap wine_session_stop EXIT
ctest --preset x86_64 -j2 "$@"
