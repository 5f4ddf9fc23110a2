#!/usr/bin/env bash
# The test session proper, run by scripts/test inside the 32-bit namespace: a
# private X server and a persistent wineserver around one CTest run.
set -uo pipefail
. "$(dirname "$0")/common.sh"
cd "$tavro_root"
. scripts/lib/wine-session.sh
wine_session_start
trap wine_session_stop EXIT
# A test that times out is run once more: Wine now and then fails to end a
# process whose tests have all passed (seen twice, each time a test program
# hanging at its exit after "[  PASSED  ] 5 tests"; the window driver's test,
# which takes 3 s, has a timeout of 60 s for it). A test that hangs again
# fails.
ctest --preset x86_64 -j2 --repeat after-timeout:2 "$@"
