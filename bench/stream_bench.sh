#!/usr/bin/env bash
# Streaming a torrent over loopback: the streaming engine (zp_stream_helper
# engine) against peerflix from npm, both fetching one torrent by its info hash
# from the same local seeder found through opentracker. Per round and client:
#   - metadata: from the stream request (ours) or the start (peerflix) until
#     the torrent's details are known;
#   - first byte: from the metadata's arrival to the first byte of a request
#     for the file's start;
#   - seek: the first byte of a range in the middle, asked right after;
#   - sustained throughput of a full read (a fresh client each time), from
#     its first byte to its last;
#   - peak memory (VmHWM) of the client's process.
# Rounds alternate between the clients; medians are reported.
#
#   bench/stream_bench.sh [FILE_MiB]      (default 1024)
#   RUNS=3  ZP_BENCH_BUILD=build/bench
#   SEEDER_NAGLE=1   leave Nagle on in the seeder, as libtorrent does
#
#   bench/stream_bench.sh pieces
#     the pieces real video torrents have, from peers slower than loopback:
#     a 2 GiB file in 8 MiB pieces and one in 16 MiB pieces, each seeded by
#     two seeders limited to 4 MB/s (the helper's libtorrent session and
#     aria2c); metadata, first byte and seek only (RUNS rounds, default 5).
#
# Writes bench/results/stream.md (stream-seeder-nagle.md with SEEDER_NAGLE=1;
# stream-big-pieces.md for "pieces"). Talks to 127.0.0.1 only.
set -euo pipefail

bench=stream-bench
source "$(dirname "$0")/lib.sh"
big=0
if [[ ${1:-} == pieces ]]; then
  big=1
  set -- 2048
fi
size_mib=${1:-1024}
runs=${RUNS:-3}
[[ $big == 1 ]] && runs=${RUNS:-5}
out=$root/bench/results/stream.md
[[ ${SEEDER_NAGLE:-0} == 1 ]] && out=$root/bench/results/stream-seeder-nagle.md
cache=${ZP_CACHE:-$HOME/.cache/zephlora}/stream-bench-$size_mib

tools=(opentracker curl node npm python3)
[[ $big == 1 ]] && tools+=(aria2c)
bench_require "${tools[@]}"
bench_build zp_stream_helper
helper=$build/bench/zp_stream_helper

if [[ ! -x $root/bench/node_modules/.bin/peerflix ]]; then
  echo "stream-bench: installing peerflix into bench/node_modules" >&2
  (cd "$root/bench" && npm install --no-audit --no-fund --no-save --prefix . peerflix@0.39.0 >/dev/null)
fi
peerflix=$root/bench/node_modules/.bin/peerflix

calc() { python3 -c "print($1)"; }
# GET $1 with Range bytes=$2 over a fresh connection; prints the seconds from
# sending the request to the answer's first byte, and that byte's Unix time.
first_byte() {
  python3 - "$1" "$2" <<'PY'
import socket, sys, time, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
s = socket.create_connection((u.hostname, u.port))
target = u.path + ("?" + u.query if u.query else "")
req = f"GET {target} HTTP/1.1\r\nHost: {u.netloc}\r\nRange: bytes={sys.argv[2]}\r\nConnection: close\r\n\r\n"
t0 = time.monotonic()
s.sendall(req.encode())
s.recv(1)
t1, wall = time.monotonic(), time.time()
while s.recv(1 << 16):
    pass
print(t1 - t0, wall)
PY
}
hwm() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }  # KiB

if [[ $big == 0 ]]; then
echo "stream-bench: the $size_mib MiB file and its torrent (cached in $cache)" >&2
"$helper" make "$cache" "$((size_mib * 1024 * 1024))" >"$work/make"
hash=$(await_line "$work/make" hash)
layout=$(await_line "$work/make" pieces)
size=$((size_mib * 1024 * 1024))
mid=$((size / 2))

start_tracker "$hash" tracker

mkfifo "$work/seed.in"
seed_args=()
[[ ${SEEDER_NAGLE:-0} == 1 ]] && seed_args=(nagle)
"$helper" seed "$cache" "$announce" "${seed_args[@]}" <"$work/seed.in" >"$work/seed.out" 2>&1 &
pids+=($!)
exec 4>"$work/seed.in"
seedport=$(await_line "$work/seed.out" port)
sleep 1  # the seeder's first announce
fi

results=$work/results
: >"$results"

# ours MODE ROUND: MODE "probe" (metadata, first byte, seek) or "full".
ours() {
  local mode=$1 r=$2
  local dir=$work/ours-$mode-$r
  mkdir -p "$dir"
  mkfifo "$dir/in"
  "$helper" engine "$dir/data" "$hash" <"$dir/in" >"$dir/out" 2>&1 &
  local pid=$!
  pids+=($pid)
  exec 3>"$dir/in"
  local base
  base=$(await_line "$dir/out" base)
  local url="$base/stream?ih=$hash&tr=$tr"
  if [[ $mode == probe ]]; then
    local tmeta ttfb tfirst seek
    # The engine prints when it learns the metadata; the client prints the
    # wall-clock time of the answer's first byte.
    read -r ttfb tfirst < <(first_byte "$url" 0-65535)
    tmeta=$(await_line "$dir/out" meta)
    seek=$(curl -s -o /dev/null -r "$mid-$((mid + 65535))" -w '%{time_starttransfer}' "$url")
    echo "ours meta $(calc "$tmeta - ($tfirst - $ttfb)")" >>"$results"
    echo "ours first $(calc "$tfirst - $tmeta")" >>"$results"
    echo "ours request $ttfb" >>"$results"
    echo "ours seek $seek" >>"$results"
  else
    local got
    got=$(curl -s -o /dev/null -w '%{size_download} %{time_starttransfer} %{time_total}' "$url")
    read -r n a b <<<"$got"
    [[ $n == "$size" ]] || echo "stream-bench: ours read $n of $size bytes" >&2
    echo "ours mbps $(calc "$n / ($b - $a) / 1e6")" >>"$results"
  fi
  echo "ours mem $(hwm $pid)" >>"$results"
  exec 3>&-
  wait $pid
}

peer() {
  local mode=$1 r=$2 port
  local dir=$work/pf-$mode-$r
  mkdir -p "$dir"
  port=$(free_port)
  local t0 tmeta
  t0=$(now)
  # peerflix (torrent-stream 1.x) loses the peer it got the metadata from when
  # the seeder reaches it through the tracker, and never asks again; it is
  # handed the seeder's address instead.
  local peers=()
  for a in "${seeders[@]:-127.0.0.1:$seedport}"; do peers+=(-e "$a"); done
  node "$root/bench/node_modules/peerflix/app.js" "magnet:?xt=urn:btih:$hash" "${peers[@]}" --no-dht -q \
    -p "$port" -h 127.0.0.1 -f "$dir/tmp" >"$dir/out" 2>&1 &
  local pid=$!
  pids+=($pid)
  until listening "$port"; do sleep 0.002; done
  tmeta=$(now)
  local url="http://127.0.0.1:$port/"
  if [[ $mode == probe ]]; then
    local ttfb seek
    ttfb=$(curl -s -o /dev/null -r 0-65535 -w '%{time_starttransfer}' "$url")
    seek=$(curl -s -o /dev/null -r "$mid-$((mid + 65535))" -w '%{time_starttransfer}' "$url")
    echo "peerflix meta $(calc "$tmeta - $t0")" >>"$results"
    echo "peerflix first $ttfb" >>"$results"
    echo "peerflix request $(calc "$tmeta - $t0 + $ttfb")" >>"$results"
    echo "peerflix seek $seek" >>"$results"
  else
    local got
    got=$(curl -s -o /dev/null -w '%{size_download} %{time_starttransfer} %{time_total}' "$url")
    read -r n a b <<<"$got"
    [[ $n == "$size" ]] || echo "stream-bench: peerflix read $n of $size bytes" >&2
    echo "peerflix mbps $(calc "$n / ($b - $a) / 1e6")" >>"$results"
  fi
  echo "peerflix mem $(hwm $pid)" >>"$results"
  kill $pid
  wait $pid 2>/dev/null || true
}

ms() { calc "round($1 * 1000)"; }

if [[ $big == 1 ]]; then
  out=$root/bench/results/stream-big-pieces.md
  limit=4000000
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  table=$work/table
  : >"$table"
  for piece_mib in 8 16; do
    cache=${ZP_CACHE:-$HOME/.cache/zephlora}/stream-bench-2048-p$piece_mib
    echo "stream-bench: the 2048 MiB file in $piece_mib MiB pieces (cached in $cache)" >&2
    "$helper" make "$cache" "$((2048 * 1024 * 1024))" "$((piece_mib * 1024 * 1024))" >"$work/make-$piece_mib"
    hash=$(await_line "$work/make-$piece_mib" hash)
    size=$((2048 * 1024 * 1024))
    mid=$((size / 2))
    start_tracker "$hash" "tracker-$piece_mib"
    tracker_pid=${pids[-1]}
    # Seeder one: the helper's libtorrent session (it checks the data first).
    mkfifo "$work/seed-$piece_mib.in"
    "$helper" seed "$cache" "$announce" "limit=$limit" <"$work/seed-$piece_mib.in" >"$work/seed-$piece_mib.out" 2>&1 &
    seed_pid=$!
    pids+=($seed_pid)
    exec 4>"$work/seed-$piece_mib.in"
    seedport=$(await_line "$work/seed-$piece_mib.out" port 12000)  # after checking 2 GiB
    # Seeder two: aria2c, which nobody here wrote (it trusts the data it is
    # given, which the first seeder has just checked).
    ariaport=$(free_port)
    aria2c --seed-ratio=0.0 --bt-seed-unverified=true --check-integrity=false \
      --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
      --max-overall-upload-limit=$limit --listen-port="$ariaport" --interface=127.0.0.1 \
      --bt-tracker="$announce" --dir="$cache" --console-log-level=warn --summary-interval=0 \
      "$cache/bench.torrent" >"$work/aria2-$piece_mib.log" 2>&1 &
    aria_pid=$!
    pids+=($aria_pid)
    for _ in $(seq 600); do listening "$ariaport" && break; sleep 0.05; done
    seeders=("127.0.0.1:$seedport" "127.0.0.1:$ariaport")
    sleep 2  # both seeders' first announce
    results=$work/results-$piece_mib
    : >"$results"
    for r in $(seq "$runs"); do
      echo "stream-bench: $piece_mib MiB pieces, round $r of $runs" >&2
      ours probe "$r-$piece_mib"
      peer probe "$r-$piece_mib"
    done
    get() { awk -v c="$1" -v k="$2" '$1==c && $2==k {print $3}' "$results" | median; }
    {
      echo "| $piece_mib MiB pieces: metadata known (ms) | $(ms "$(get ours meta)") | $(ms "$(get peerflix meta)") | |"
      echo "| $piece_mib MiB pieces: first byte after the metadata (ms) | $(ms "$(get ours first)") | $(ms "$(get peerflix first)") | ≤ 1000, ahead of peerflix |"
      echo "| $piece_mib MiB pieces: request to first byte, metadata included (ms) | $(ms "$(get ours request)") | $(ms "$(get peerflix request)") | |"
      echo "| $piece_mib MiB pieces: seek to the middle, first byte (ms) | $(ms "$(get ours seek)") | $(ms "$(get peerflix seek)") | ≤ 1000, ahead of peerflix |"
    } >>"$table"
    { echo "$piece_mib MiB pieces:"; cat "$results"; } >>"$work/raw"
    exec 4>&-
    kill "$aria_pid" "$tracker_pid" 2>/dev/null || true
    wait "$seed_pid" "$aria_pid" "$tracker_pid" 2>/dev/null || true
    unset seeders
  done
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  {
    echo "# Streaming benchmark: big pieces from slow seeders"
    echo
    echo "Produced by \`bench/stream_bench.sh pieces\` on $(date -u +%Y-%m-%d)."
    echo "Machine: $(nproc) cores, $(awk -F: '/model name/ {gsub(/^ +/, "", $2); print $2; exit}' /proc/cpuinfo)," \
      "$(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo) memory, $(uname -sr)."
    echo "The machine is shared: other builds and test runs were going on at the same time."
    echo "Load average before and after the rounds: $load_before / $load_after."
    echo
    echo "A 2048 MiB file in 8 MiB pieces and one in 16 MiB pieces, each seeded on"
    echo "127.0.0.1 by two seeders limited to 4 MB/s each: the helper's libtorrent"
    echo "session and aria2c $(aria2c --version | head -1 | awk '{print $3}'). The engine gets the info hash"
    echo "and the tracker (opentracker) that lists both; peerflix gets the info hash and"
    echo "both seeders' addresses. Medians of $runs rounds per file, alternating clients."
    echo "peerflix $(node -e "console.log(require('$root/bench/node_modules/peerflix/package.json').version)") on node $(node --version)."
    echo
    echo "| figure | streaming engine | peerflix | target |"
    echo "|---|---|---|---|"
    cat "$table"
    echo
    echo "Measured as in stream.md: the engine's metadata time inside its process, its"
    echo "first byte by the client that asked; peerflix's metadata time is when its"
    echo "server listens and its first byte is counted from the curl that follows."
    echo "The engine hands out blocks as they arrive; peerflix answers from whole"
    echo "verified pieces."
    echo
    echo "Raw figures (client, figure, value; seconds, KiB):"
    echo
    echo '```'
    cat "$work/raw"
    echo '```'
  } >"$out"
  cat "$out"
  exit 0
fi

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for r in $(seq "$runs"); do
  echo "stream-bench: round $r of $runs" >&2
  ours probe "$r"
  peer probe "$r"
  ours full "$r"
  peer full "$r"
done

load_after=$(cut -d' ' -f1-3 /proc/loadavg)

get() { awk -v c="$1" -v k="$2" '$1==c && $2==k {print $3}' "$results" | median; }
maxof() { awk -v c="$1" -v k="$2" '$1==c && $2==k {print $3}' "$results" | sort -n | tail -1; }

if [[ ${SEEDER_NAGLE:-0} == 1 ]]; then
  seeder_nagle=", with Nagle on as libtorrent leaves it"
else
  seeder_nagle=" and turns Nagle off on its connections (on loopback, with
64 KiB segments, libtorrent's separate write of a block's 13-byte header made a
block sent while the seeder had nothing else in flight wait for the client's
delayed acknowledgement, 40 ms, at random for both clients; over a real network
only a block's last partial segment waits). SEEDER_NAGLE=1 leaves it on"
fi
{
  echo "# Streaming benchmark"
  echo
  echo "Produced by \`bench/stream_bench.sh $size_mib\` on $(date -u +%Y-%m-%d)."
  echo "Machine: $(nproc) cores, $(awk -F: '/model name/ {gsub(/^ +/, "", $2); print $2; exit}' /proc/cpuinfo)," \
    "$(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo) memory, $(uname -sr)."
  echo "Load average before and after the rounds (other work shares the machine): $load_before / $load_after."
  echo
  echo "A $size_mib MiB file ($layout bytes) seeded by one in-process libtorrent"
  echo "session on 127.0.0.1 that checks its data before the rounds$seeder_nagle. The engine gets the info hash and the tracker (opentracker) that"
  echo "lists the seeder; peerflix gets the info hash and the seeder's address (through the"
  echo "tracker it loses the seeder after the metadata). Both fetch the metadata from the"
  echo "seeder. Medians of $runs rounds, rounds alternating between clients."
  echo "peerflix $(node -e "console.log(require('$root/bench/node_modules/peerflix/package.json').version)") on node $(node --version)."
  echo
  echo "| figure | streaming engine | peerflix | target |"
  echo "|---|---|---|---|"
  echo "| metadata known, after the request / the start (ms) | $(ms "$(get ours meta)") | $(ms "$(get peerflix meta)") | |"
  echo "| first byte after the metadata (ms) | $(ms "$(get ours first)") | $(ms "$(get peerflix first)") | ≤ 1000 |"
  echo "| request to first byte, metadata included (ms) | $(ms "$(get ours request)") | $(ms "$(get peerflix request)") | |"
  echo "| seek to the middle, first byte (ms) | $(ms "$(get ours seek)") | $(ms "$(get peerflix seek)") | ≤ 1000 |"
  echo "| sustained full read (MB/s) | $(calc "round($(get ours mbps), 1)") | $(calc "round($(get peerflix mbps), 1)") | ≥ 100 |"
  echo "| peak memory, highest round (MiB) | $(calc "round($(maxof ours mem) / 1024, 1)") | $(calc "round($(maxof peerflix mem) / 1024, 1)") | < 200 |"
  echo
  echo "The engine's metadata time is taken inside its process (the moment a stream"
  echo "waiting for it wakes), its first byte by the client that asked. peerflix has no such"
  echo "signal: its metadata time is when its server starts listening (polled every"
  echo "2 ms) and its first byte is counted from the start of the curl that follows,"
  echo "by which time it has already begun fetching the file. The engine answers from"
  echo "whole verified pieces (here 512 KiB)."
  echo
  echo "Raw figures (client, figure, value; seconds, MB/s, KiB):"
  echo
  echo '```'
  cat "$results"
  echo '```'
} >"$out"
cat "$out"
