#!/usr/bin/env bash
# Runs Windows suites under Wine in a lane of their own: an X display, a Wine
# prefix and a wineserver that no other lane shares, one suite at a time
# (two suites on one display made the window tests flaky: a full-screen
# window did not come back to its place beside another suite's windows).
#   wine-suites.sh LANE CTEST-ARGS...
# LANE (a small number) picks the prefix (lane 1 the usual one, as
# scripts/wine-run.sh picks it; lane N the same with -N) and where the lane's
# display numbers start, so lanes started together do not race for one.
set -euo pipefail
cd "$(dirname "$0")/.."
lane=$1
shift
ZP_WINEPREFIX=${ZP_WINEPREFIX:-${ZP_CACHE:-$HOME/.cache/zephlora}/wineprefix}
if ((lane != 1)); then ZP_WINEPREFIX+=-$lane; fi
export ZP_WINEPREFIX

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
