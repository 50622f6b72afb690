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

# Adds a CTest run's counts from its "N% tests passed, M tests failed out of T"
# line; a run that never got that far (no display, no CTest) counts as one failure.
count_ctest() {
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1) || {
    failed=$((failed + 1))
    return 0
  }
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

step() { printf '\n== %s\n' "$*"; }

step "setup"
bash scripts/setup.sh

status=0

# The Windows builds need nothing of the native one: they run beside the
# native build and suites at the lowest priority, so on a machine without
# caches they take the cores the suites leave idle and slow no suite down.
windows=0
if [[ ${ZP_SKIP_WINDOWS:-0} != 1 ]]; then
  windows=1
  # A process group of its own, stopped with the run whatever ends it.
  setsid nice -n 19 bash scripts/windows-build.sh "$results/windows.env" >"$results/windows-build.txt" 2>&1 &
  windows_pid=$!
  trap 'kill -- -"$windows_pid" 2>/dev/null || true; wait "$windows_pid" 2>/dev/null || true; rm -rf "$results"' EXIT
fi

step "native build"
cmake --preset linux >/dev/null
cmake --build --preset linux

step "generated tables up to date"
if python3 scripts/fold-table.py --check; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

step "code format (clang-format)"
if bash scripts/format.sh --check; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

step "thread-safety analysis (clang)"
# The native libraries and programs again with clang: a member marked
# GUARDED_BY touched without its lock fails the build.
if cmake --preset linux-clang-tsa >/dev/null && cmake --build --preset linux-clang-tsa; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi

step "native suites"
ctest --preset linux --parallel 2 2>&1 | tee "$results/native.txt" || status=1
count_ctest "$results/native.txt"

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

# The Windows suites run in three lanes at once, each with an X display, a
# Wine prefix and a wineserver of its own (scripts/wine-suites.sh): they wait
# on windows, boxes and child programs, and one lane keeps a sixth of the two
# cores busy. The first two lanes take the longest suites; the third the rest
# of the tree's, then the release checks and the suites of the shipped
# program and of the installers, which test the release build.
lanes=('zp_app_exe_test' 'zp_webview2_test|zp_app_windows_test|zp_net_test')
release_suites='zp_product_test|zp_installer_test'
lane_pids=()

if ((windows)); then
  # The Windows tree's suites start once it is built; the release build goes on beside them.
  while [[ ! -f $results/windows.env.tree ]] && kill -0 "$windows_pid" 2>/dev/null; do sleep 2; done
  if [[ -f $results/windows.env.tree ]]; then
    # shellcheck source=/dev/null
    source "$results/windows.env.tree"
    # Counted first: the release build goes on writing to the file.
    printed=$(wc -l <"$results/windows-build.txt")
    head -n "$printed" "$results/windows-build.txt"
    step "windows suites under wine, three lanes (the first two printed at the end)"
    for i in "${!lanes[@]}"; do
      # Process groups of their own, stopped with the run whatever ends it.
      setsid bash scripts/wine-suites.sh "$((i + 1))" -R "^(${lanes[i]})\$" >"$results/lane$((i + 1)).txt" 2>&1 &
      lane_pids+=("$!")
    done
    trap 'for p in "$windows_pid" "${lane_pids[@]}"; do kill -- -"$p" 2>/dev/null || true; done
          wait 2>/dev/null || true; rm -rf "$results"' EXIT
    all=$(IFS='|' && echo "${lanes[*]}|$release_suites")
    bash scripts/wine-suites.sh 3 -E "^($all)\$" 2>&1 | tee "$results/lane3.txt" || status=1
    count_ctest "$results/lane3.txt"
  fi
  windows_rc=0
  wait "$windows_pid" || windows_rc=$?
  tail -n +"$((${printed:-0} + 1))" "$results/windows-build.txt"
  if ((windows_rc != 0)); then
    echo "windows build failed ($windows_rc)"
    echo
    echo "total: $passed passed, $((failed + 1)) failed"
    exit 1
  fi
  # shellcheck source=/dev/null
  source "$results/windows.env.release"

  step "release build reproducible"
  if bash tests/release/reproducible.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

  step "release artefacts signed with a throw-away certificate"
  if bash tests/release/signing.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

  step "release suites under wine (third lane)"
  bash scripts/wine-suites.sh 3 -R "^($release_suites)\$" 2>&1 | tee "$results/release.txt" || status=1
  count_ctest "$results/release.txt"

  for i in "${!lane_pids[@]}"; do
    step "windows suites under wine, lane $((i + 1))"
    wait "${lane_pids[i]}" || status=1
    cat "$results/lane$((i + 1)).txt"
    count_ctest "$results/lane$((i + 1)).txt"
  done
fi

echo
echo "total: $passed passed, $failed failed"
if ((status != 0 || failed != 0)); then exit 1; fi
