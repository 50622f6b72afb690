#!/usr/bin/env bash
# Builds the native suites with a sanitizer and runs them all under it.
#   scripts/sanitize.sh [asan|tsan] [ctest arguments...]
#   asan: AddressSanitizer (leaks included) + UndefinedBehaviorSanitizer, build/linux-asan
#   tsan: ThreadSanitizer, build/linux-tsan
# Every report fails the suite that raised it. Reports from Debian's
# uninstrumented libraries that are not ours are suppressed line by line in
# tests/sanitize/<kind>.supp; nothing of ours is suppressed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

kind=${1:-asan}
shift || true
case $kind in
  asan | tsan) ;;
  *) echo "usage: scripts/sanitize.sh [asan|tsan] [ctest arguments...]" >&2; exit 2 ;;
esac
preset=linux-$kind

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${ZP_JOBS:-2}"

supp=$root/tests/sanitize
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1
export LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp
# TSan exits 66 on a report; second_deadlock_stack names both lock orders.
export TSAN_OPTIONS=halt_on_error=0:exitcode=66:second_deadlock_stack=1:history_size=4:suppressions=$supp/tsan.supp:print_suppressions=0

ctest --preset "$preset" --parallel "${ZP_JOBS:-2}" "$@"
