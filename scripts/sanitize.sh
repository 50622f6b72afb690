#!/usr/bin/env bash
# Builds the native suites with a sanitizer and runs them all under it.
#   scripts/sanitize.sh [asan|tsan] [ctest arguments...]
#   asan: AddressSanitizer (leaks included) + UndefinedBehaviorSanitizer, build/linux-asan
#   tsan: ThreadSanitizer, build/linux-tsan
# With no ctest arguments the page-script suites (tests/js, in Node) also run,
# against the sanitized headless program.
# Exits non-zero when a suite fails or when any process of ours (a suite, or a
# program a suite started: zephlora, zephlora-headless, the seeder) made a
# report. Reports go to files, one per process, so those of programs whose
# output a suite does not read (or that it stops with a signal) are not lost;
# they are printed at the end. Reports from Debian's uninstrumented libraries
# that are not ours are suppressed line by line in tests/sanitize/<kind>.supp
# (and under TSan by ignore_noninstrumented_modules, below); nothing of ours
# is suppressed.
#   ZP_JOBS                build and test parallelism (default 2)
#   ZP_TIMEOUT_SCALE       factor on every suite's time limit (default: asan 3, tsan 6)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

kind=${1:-asan}
shift || true
case $kind in
  asan) scale=${ZP_TIMEOUT_SCALE:-3} ;;
  tsan) scale=${ZP_TIMEOUT_SCALE:-6} ;;
  *) echo "usage: scripts/sanitize.sh [asan|tsan] [ctest arguments...]" >&2; exit 2 ;;
esac
preset=linux-$kind
build=$root/build/$preset

# Under a sanitizer every suite runs several times slower (the streaming
# engine's under ThreadSanitizer most of all), so each time limit is scaled.
cmake --preset "$preset" -DZP_TEST_TIMEOUT_SCALE="$scale" >/dev/null
cmake --build --preset "$preset" -j "${ZP_JOBS:-2}"

supp=$root/tests/sanitize
reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
log=log_path=$reports/$kind
export ASAN_OPTIONS=$log:detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1
export LSAN_OPTIONS=$log:suppressions=$supp/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=$log:print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp
# TSan exits 66 on a report; second_deadlock_stack names both lock orders.
# ignore_noninstrumented_modules: what Debian's uninstrumented libraries
# (libtorrent, libstdc++, boost, curl, OpenSSL) do through TSan's interceptors
# (free, memcpy) is not checked, only ordered by their locks and threads; their
# own accesses are invisible to TSan anyway, and its view of their handing
# objects between threads through atomics is too. All of our code stays checked.
export TSAN_OPTIONS=$log:ignore_noninstrumented_modules=1:halt_on_error=0:exitcode=66:second_deadlock_stack=1:history_size=4:suppressions=$supp/tsan.supp:print_suppressions=0

status=0
ctest --preset "$preset" --parallel "${ZP_JOBS:-2}" "$@" || status=$?
# The page-script suites drive the native headless program; with no ctest
# arguments (a full run) they run against the sanitized one too.
if (($# == 0)); then
  ZP_HEADLESS=$build/src/app/zephlora-headless node --test --test-reporter=tap tests/js/ >"$build/js-suites.tap" 2>&1 || {
    status=1
    cat "$build/js-suites.tap"
  }
  grep -E '^# (pass|fail) ' "$build/js-suites.tap" | sed 's/^# /page-script suites: /'
fi

found=0
for f in "$reports"/*; do
  [[ -s $f ]] || continue
  found=$((found + 1))
  printf '\n== sanitizer report: %s\n' "${f#"$root"/}"
  cat "$f"
done
if ((found > 0)); then
  echo "sanitize.sh: $found process(es) made a $kind report (kept in ${reports#"$root"/})" >&2
  status=1
fi
exit "$status"
