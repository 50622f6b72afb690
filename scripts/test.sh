#!/usr/bin/env bash
# Runs every suite: the native GoogleTest suites, the Windows suites under
# Wine, and the page-script tests in Node. Installs what is missing first.
#   ZP_SKIP_WINDOWS=1  leave out the Windows build and its suites
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

passed=0
failed=0
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# Adds a CTest run's counts from its "N% tests passed, M tests failed out of T" line.
count_ctest() {
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1) || return 0
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

step() { printf '\n== %s\n' "$*"; }

step "setup"
bash scripts/setup.sh

status=0

step "native build"
cmake --preset linux >/dev/null
cmake --build --preset linux

step "generated tables up to date"
if python3 scripts/fold-table.py --check; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

step "native suites"
ctest --preset linux --parallel 2 2>&1 | tee "$results/native.txt" || status=1
count_ctest "$results/native.txt"

if [[ ${ZP_SKIP_WINDOWS:-0} != 1 ]]; then
  step "windows dependencies"
  ZP_WIN_DEPS=$(bash scripts/windows-deps.sh)
  export ZP_WIN_DEPS

  step "windows build"
  ZP_WEBVIEW2_LOADER_DLL=$(bash scripts/webview2-loader.sh)
  export ZP_WEBVIEW2_LOADER_DLL
  cmake --preset windows >/dev/null
  cmake --build --preset windows

  step "windows release build"
  cmake --preset windows-release >/dev/null
  cmake --build --preset windows-release
  release_exe=$root/build/windows-release/src/app/zephlora.exe
  echo "release zephlora.exe: $(stat -c %s "$release_exe") bytes"
  for f in "$root"/build/windows-release/dist/*; do echo "release $(basename "$f"): $(stat -c %s "$f") bytes"; done
  # The shipped program's suite and the installers' suite run against this build.
  export ZP_PRODUCT_EXE=$release_exe
  export ZP_RELEASE_DIST=$root/build/windows-release/dist

  step "release build reproducible"
  if bash tests/release/reproducible.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

  step "release artefacts signed with a throw-away certificate"
  if bash tests/release/signing.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

  step "windows suites under wine"
  export ZP_WINEPREFIX=${ZP_WINEPREFIX:-$HOME/.cache/zephlora/wineprefix}
  # A wineserver that is still running (from the build, or an earlier run)
  # may have made its desktop without a display, at Wine's own size; every
  # Wine process of the suites must meet the X display they run on.
  WINEPREFIX=$ZP_WINEPREFIX wineserver -k 2>/dev/null || true
  WINEPREFIX=$ZP_WINEPREFIX wineserver -w 2>/dev/null || true
  # One display and one wineserver for the whole run instead of one per test program.
  xvfb-run -a bash -c '
    scripts/wine-run.sh cmd /c exit >/dev/null 2>&1 || true
    WINEPREFIX=$ZP_WINEPREFIX wineserver -p 60 || true
    ctest --preset windows; rc=$?
    WINEPREFIX=$ZP_WINEPREFIX wineserver -k 2>/dev/null || true
    exit $rc' 2>&1 | tee "$results/windows.txt" || status=1
  count_ctest "$results/windows.txt"
fi

step "page-script suites in node"
# The checker of the typed page API (package.json, pinned by its lock file).
npm ci --no-audit --no-fund --loglevel=error
ZP_HEADLESS=$root/build/linux/src/app/zephlora-headless \
  node --test --test-reporter=tap --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination="$results/js.txt" tests/js/ || status=1
js_pass=$(sed -nE 's/^# pass ([0-9]+)$/\1/p' "$results/js.txt" | tail -n 1)
js_fail=$(sed -nE 's/^# fail ([0-9]+)$/\1/p' "$results/js.txt" | tail -n 1)
passed=$((passed + ${js_pass:-0}))
failed=$((failed + ${js_fail:-0}))

echo
echo "total: $passed passed, $failed failed"
if ((status != 0 || failed != 0)); then exit 1; fi
