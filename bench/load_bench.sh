#!/usr/bin/env bash
# Load on the loopback servers and the page RPC:
#   - 50 clients read random byte ranges for 60 s from the stream route (a
#     torrent from a local seeder found through opentracker) and then from
#     the same file served as the file server serves it (zp_serve_file); every
#     byte is checked; thread count and resident memory of the serving
#     process are sampled throughout (bench/load_client.py);
#   - 10,000 RPC calls through the headless host with the page side in V8:
#     round-trip time one call at a time, and calls per second when all are
#     posted at once; every promise must settle once (bench/rpc_bench.mjs).
#
#   bench/load_bench.sh [FILE_MiB]     (default 256)
#   CLIENTS=50 LOAD_SECONDS=60 ZP_BENCH_BUILD=build/bench
#
# Writes bench/results/load.md. Talks to 127.0.0.1 only.
set -euo pipefail

bench=load-bench
source "$(dirname "$0")/lib.sh"
size_mib=${1:-256}
clients=${CLIENTS:-50}
seconds=${LOAD_SECONDS:-60}
out=$root/bench/results/load.md
cache=${ZP_CACHE:-$HOME/.cache/zephlora}/load-bench-$size_mib

bench_require opentracker node python3
bench_build zp_stream_helper zp_serve_file zephlora-headless
helper=$build/bench/zp_stream_helper

"$helper" make "$cache" "$((size_mib * 1024 * 1024))" >"$work/make"
hash=$(await_line "$work/make" hash 1200)
file=$cache/bench.mkv

start_tracker "$hash" tracker

mkfifo "$work/seed.in"
"$helper" seed "$cache" "$announce" <"$work/seed.in" >"$work/seed.out" 2>&1 &
pids+=($!)
exec 4>"$work/seed.in"
await_line "$work/seed.out" port 1200 >/dev/null
sleep 1

mkfifo "$work/engine.in"
"$helper" engine "$work/data" <"$work/engine.in" >"$work/engine.out" 2>&1 &
engine=$!
pids+=($engine)
exec 3>"$work/engine.in"
base=$(await_line "$work/engine.out" base 1200)
stream="$base/stream?ih=$hash&tr=$tr"
# The metadata first, so the load measures serving rather than the wait for it.
curl -s -o /dev/null -r 0-0 --max-time 120 "$stream"

echo "load-bench: $clients clients on the stream route for ${seconds}s" >&2
stream_json=$(python3 "$root/bench/load_client.py" "$stream" "$file" "$engine" "$clients" "$seconds") || stream_fail=1
echo "$stream_json" >&2

"$build/bench/zp_serve_file" "$file" >"$work/serve.out" 2>&1 &
serve=$!
pids+=($serve)
for _ in $(seq 200); do grep -q '^http' "$work/serve.out" && break; sleep 0.05; done
furl=$(head -1 "$work/serve.out")
echo "load-bench: $clients clients on the file server for ${seconds}s" >&2
file_json=$(python3 "$root/bench/load_client.py" "$furl" "$file" "$serve" "$clients" "$seconds") || file_fail=1
echo "$file_json" >&2

echo "load-bench: 10,000 RPC calls through the headless host" >&2
rpc_json=$(ZP_HEADLESS=$build/src/app/zephlora-headless node "$root/bench/rpc_bench.mjs" 10000) || rpc_fail=1
echo "$rpc_json" >&2

{
  echo "# Load"
  echo
  echo "Run $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores ($(uname -m)), $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo);"
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg). File of $size_mib MiB; $clients clients; ${seconds}s each."
  echo
  echo "## Random ranges (bench/load_client.py)"
  echo
  echo "| server | requests | MiB/s | errors | wrong bytes | median ms | p99 ms | threads before / max / after | RSS KiB before / max / after |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for pair in "stream route:$stream_json" "file server:$file_json"; do
    name=${pair%%:*}
    python3 - "$name" "${pair#*:}" <<'PY'
import json, sys
j = json.loads(sys.argv[2])
print(f"| {sys.argv[1]} | {j['requests']} | {j['mib_per_s']} | {j['errors']} | {j['mismatches']} | {j['latency_median_ms']} | {j['latency_p99_ms']} | {j['threads_before']} / {j['threads_max']} / {j['threads_after']} | {j['rss_kib_before']} / {j['rss_kib_max']} / {j['rss_kib_after']} |")
PY
  done
  echo
  echo "## RPC through the headless host (bench/rpc_bench.mjs)"
  echo
  python3 - "$rpc_json" <<'PY'
import json, sys
j = json.loads(sys.argv[1])
s, b = j["sequential"], j["burst"]
print(f"- {j['calls']} calls one at a time: round trip median {s['median_ms']:.3f} ms, p99 {s['p99_ms']:.3f} ms, {s['calls_per_s']:.0f} calls/s; unsettled, repeated or wrong: {s['unsettled_or_wrong']}")
print(f"- {j['calls']} calls posted at once: {b['seconds']:.2f} s, {b['calls_per_s']:.0f} calls/s; unsettled, repeated or wrong: {b['unsettled_or_wrong']}")
PY
} >"$out"
echo "load-bench: wrote $out" >&2
[[ -z ${stream_fail:-}${file_fail:-}${rpc_fail:-} ]]
