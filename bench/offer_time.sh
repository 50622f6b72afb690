#!/usr/bin/env bash
# Time from starting the release zephlora.exe under Wine (no WebView2 Runtime
# there) to its missing-runtime offer on the screen, each run with a fresh
# data folder. Prints every run and the median.
#   bench/offer_time.sh [runs]   (default 5)
# Needs the windows-release build (build/windows-release) and xvfb-run, xdotool.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$root/build/windows-release/src/app/zephlora.exe
[[ -f $exe ]] || { echo "no $exe: build the windows-release preset first"; exit 1; }
runs=${1:-5}
if [[ -z ${DISPLAY:-} ]]; then exec xvfb-run -a bash "$0" "$@"; fi

export WINEPREFIX=${ZP_WINEPREFIX:-${ZP_CACHE:-$HOME/.cache/zephlora}/wineprefix}
# One wineserver kept for all runs (as Windows is already running on a PC),
# started in the background: the first run does not pay for it.
wineserver -p 30 &
"$root/scripts/wine-run.sh" cmd /c exit >/dev/null 2>&1 || true
times=()
for i in $(seq 1 "$runs"); do
  data=$(mktemp -d)
  start=$(date +%s%N)
  LOCALAPPDATA=$(winepath -w "$data" 2>/dev/null) "$root/scripts/wine-run.sh" "$exe" >/dev/null 2>&1 &
  pid=$!
  shown=
  for _ in $(seq 1 600); do
    if xdotool search --name '^Zephlora$' >/dev/null 2>&1; then shown=$(date +%s%N); break; fi
    sleep 0.02
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$data"
  [[ -n $shown ]] || { echo "run $i: no offer within 12 s"; continue; }
  ms=$(((shown - start) / 1000000))
  times+=("$ms")
  echo "run $i: ${ms} ms"
  sleep 1
done
((${#times[@]})) || exit 1
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "median: ${median} ms over ${#times[@]} runs"
