#!/usr/bin/env bash
# Builds and runs the headless host: each line typed (or piped) in is one web
# message, e.g. {"id":1,"method":"zpP2P","params":["start"]}; each script the
# host installs or evaluates comes out as one JSON line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target zephlora-headless >&2
exec build/linux/src/app/zephlora-headless "$@"
