#!/usr/bin/env bash
# Runs the installers' suite under Wine with the portable zip unpacked by
# Info-ZIP's unzip, as a user's unpacking would leave it.
#   installer_test.sh WINE_RUN SUITE ZIP [suite arguments]
# With ZP_RELEASE_DIST, the zip of that name there.
set -euo pipefail
wine_run=$1 suite=$2 zip=$3
shift 3
# The zip of the artefacts under test (the suite takes the rest from there too).
[[ -n ${ZP_RELEASE_DIST:-} ]] && zip=$ZP_RELEASE_DIST/$(basename "$zip")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"
ZP_PORTABLE_DIR=$work/Zephlora "$wine_run" "$suite" "$@"
