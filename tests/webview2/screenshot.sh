#!/usr/bin/env bash
# Runs the screenshot program under Wine, photographs the X screen it draws on
# when the program says it is ready, and hands the picture back to it to check.
#   screenshot.sh <program.exe> <wine-run.sh>
#   ZP_SCREENSHOT_OUT=file.png keeps the picture.
set -euo pipefail
exe=$(realpath "$1") wine_run=$(realpath "$2")
command -v import >/dev/null || { echo "import (imagemagick) is missing: run scripts/setup.sh"; exit 1; }
[[ -n ${DISPLAY:-} ]] || { echo "no X display: run under xvfb-run"; exit 1; }
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
(cd "$work" && exec "$wine_run" "$exe") &
pid=$!
for _ in $(seq 1 1200); do
  [[ -f $work/ready.txt ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -f $work/ready.txt ]]; then
  import -window root -depth 8 "ppm:$work/shot.tmp"
  [[ -z ${ZP_SCREENSHOT_OUT:-} ]] || convert "ppm:$work/shot.tmp" "$ZP_SCREENSHOT_OUT"
  mv "$work/shot.tmp" "$work/shot.ppm"
fi
status=0
wait "$pid" || status=$?
pid=
exit "$status"
