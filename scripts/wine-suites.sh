#!/usr/bin/env bash
# Runs Windows suites under Wine in a lane of their own: an X display, a Wine
# prefix and a wineserver that no other lane shares, one suite at a time
# (two suites on one display made the window tests flaky: a full-screen
# window did not come back to its place beside another suite's windows).
#   wine-suites.sh LANE PREFIX CTEST-ARGS...
# LANE (a small number) picks where the lane's display numbers start, so
# lanes started together do not race for one.
set -euo pipefail
cd "$(dirname "$0")/.."
lane=$1
export ZP_WINEPREFIX=$2
shift 2

# A wineserver that is still running (from the build, or an earlier run) may
# have made its desktop without a display, at Wine's own size; every Wine
# process of the suites must meet the X display they run on.
WINEPREFIX=$ZP_WINEPREFIX wineserver -k 2>/dev/null || true
WINEPREFIX=$ZP_WINEPREFIX wineserver -w 2>/dev/null || true
exec xvfb-run -a -n $((99 + 100 * lane)) bash -c '
  scripts/wine-run.sh cmd /c exit >/dev/null 2>&1 || true
  WINEPREFIX=$ZP_WINEPREFIX wineserver -p 60 || true
  ctest --preset windows "$@"; rc=$?
  WINEPREFIX=$ZP_WINEPREFIX wineserver -k 2>/dev/null || true
  exit $rc' wine-suites "$@"
