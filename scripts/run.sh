#!/usr/bin/env bash
# Builds the Linux program and runs it against the demo home site: a local
# seeder (with opentracker) streams a sample video, a local file server offers
# it as a download. With a display the demo opens in a Zephlora window; without
# one it runs in headless Chromium for a while, prints what the page reported
# and writes a screenshot (build/demo/demo.png, or the path in ZP_SCREENSHOT).
#
#   bash scripts/run.sh                    the demo
#   bash scripts/run.sh headless-host ...  the headless host instead: each
#                                          line in is one web message
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh
cmake --preset linux >/dev/null

if [[ ${1:-} == headless-host ]]; then
  shift
  cmake --build --preset linux --target zephlora-headless >&2
  exec build/linux/src/app/zephlora-headless "$@"
fi

cmake --build --preset linux --target zephlora zp_seed_file >&2
exec bash demo/run-demo.sh build/linux/src/app/zephlora build/linux/tests/chromium/zp_seed_file
