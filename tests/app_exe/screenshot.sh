#!/usr/bin/env bash
# Photographs zephlora.exe under Wine on the X screen (run under xvfb-run):
#   screenshot.sh <driver.exe> <zephlora_testhooks.exe> <wine-run.sh> <out-dir>
# makes <out-dir>/zephlora-{default,maximized,fullscreen}.png.
set -euo pipefail
driver=$(realpath "$1") exe=$(realpath "$2") wine_run=$(realpath "$3") out=$(realpath "$4")
command -v import >/dev/null || { echo "import (imagemagick) is missing: run scripts/setup.sh"; exit 1; }
[[ -n ${DISPLAY:-} ]] || { echo "no X display: run under xvfb-run"; exit 1; }
mkdir -p "$out"
winexe="Z:${exe//\//\\}"
for mode in default maximized fullscreen; do
  work=$(mktemp -d)
  (cd "$work" && exec "$wine_run" "$driver" "$winexe" "$mode") &
  pid=$!
  for _ in $(seq 1 1200); do
    [[ -f $work/ready.txt ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ -f $work/ready.txt ]] && import -window root -depth 8 "$out/zephlora-$mode.png"
  touch "$work/shot.done"
  status=0
  wait "$pid" || status=$?
  rm -rf "$work"
  [[ $status -eq 0 && -f $out/zephlora-$mode.png ]] || { echo "screenshot $mode failed ($status)"; exit 1; }
  echo "$out/zephlora-$mode.png"
done
