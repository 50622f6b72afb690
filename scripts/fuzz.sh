#!/usr/bin/env bash
# Builds the fuzz harnesses with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build/fuzz and runs each target for the given
# number of seconds (default 60), one after the other.
#   scripts/fuzz.sh [seconds-per-target] [target...]
# Targets: json rpc_message rpc_call activity range target http_date origin mime
# new_window pe_image start_req dl_index stream_query discord_reader.
#   ZP_FUZZ_RUNS=N    stop each target after N executions instead (the time
#                     then only bounds the run)
#   ZP_FUZZ_MERGE=1   afterwards merge what the run found, minimised
#                     (-merge=1), into tests/fuzz/corpus/<target>, which the
#                     replay tests of the suite run
# New inputs that add coverage go to build/fuzz/corpus/<target> (the seeds in
# tests/fuzz/corpus stay as they are); a failing input is written to
# build/fuzz/artifacts/<target>/ and ends the run with an error. Copy it into
# tests/fuzz/corpus/<target>/ once fixed, so the replay test keeps it fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-60}
shift || true
all=(json rpc_message rpc_call activity range target http_date origin mime new_window pe_image start_req dl_index stream_query discord_reader)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")

cxx=${ZP_FUZZ_CXX:-clang++-14}
cc=${ZP_FUZZ_CC:-clang-14}
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (scripts/setup.sh installs it)" >&2; exit 2; }

build=$root/build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZP_FUZZ=ON \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$build" -j2 --target zp_fuzzers

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
summary=()
for t in "${targets[@]}"; do
  exe=$build/tests/fuzz/zp_fuzz_$t
  [[ -x $exe ]] || { echo "fuzz: no target $t" >&2; exit 2; }
  work=$build/corpus/$t
  art=$build/artifacts/$t
  mkdir -p "$work" "$art"
  case $t in
    json | rpc_message | rpc_call | activity) dict=(-dict=tests/fuzz/dict/json.dict) ;;
    range | target | http_date | origin | stream_query) dict=(-dict=tests/fuzz/dict/http.dict) ;;
    *) dict=() ;;
  esac
  # The image seeds are larger than the text ones.
  maxlen=8192
  [[ $t == pe_image ]] && maxlen=32768
  log=$build/$t.log
  echo "== $t: ${seconds}s"
  rc=0
  # -max_total_time ends the run; the timeout is a backstop should it not.
  timeout --kill-after=30 $((seconds + 120)) "$exe" "$work" tests/fuzz/corpus/"$t" "${dict[@]}" \
    -max_total_time="$seconds" ${ZP_FUZZ_RUNS:+-runs=$ZP_FUZZ_RUNS} -rss_limit_mb=2048 -timeout=10 -max_len="$maxlen" \
    -artifact_prefix="$art/" -print_final_stats=1 >"$log" 2>&1 || rc=$?
  # The last status line has the totals: "#N DONE cov: C ft: F corp: ... exec/s: E ..."
  line=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log" | tail -n 1)
  rate=$(sed -nE 's/.*exec\/s: ([0-9]+).*/\1/p' <<<"$line")
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$line")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$line")
  corp=$(sed -nE 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$line")
  if ((rc != 0)); then
    status=1
    echo "fuzz: $t FAILED (exit $rc); log $log, input in $art/" >&2
    grep -E 'ERROR|property failed|runtime error|SUMMARY' "$log" | head -n 20 >&2 || true
    summary+=("$(printf '%-12s FAILED  see %s' "$t" "$log")")
  else
    if [[ ${ZP_FUZZ_MERGE:-0} == 1 ]]; then
      "$exe" -merge=1 tests/fuzz/corpus/"$t" "$work" >"$build/$t.merge.log" 2>&1 || status=1
    fi
    summary+=("$(printf '%-12s execs %-10s exec/s %-7s cov %-6s ft %-6s corpus %s' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}")")
  fi
done

echo
printf '%s\n' "${summary[@]}"
exit $status
