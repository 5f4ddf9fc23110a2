#!/usr/bin/env bash
# Runs one test program of the 32-bit stage: it drives the shipped i686
# programs, which only start inside the namespace that scripts/test sets up
# (scripts/lib/in-i386-namespace.sh). Outside it the test fails and says why.
if [ "${TAVRO_I386:-}" != 1 ]; then
  echo "i686 stage: not inside the 32-bit namespace; run the tests with scripts/test" >&2
  exit 1
fi
export TAVRO_PROGRAMS=i686
exec "$(dirname "$0")/../wine-run" "$@"
