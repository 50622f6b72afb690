#!/usr/bin/env bash
# Playback as a viewer sees it: a video played in headless Chromium from a
# loopback swarm, through the streaming engine (ZPDesktop.p2p on a page of the
# home origin, in the Linux program) and through the HTTP streams of the npm
# clients webtorrent-cli and peerflix, in the same page.
#
# The swarm, one per piece size (4, 8 and 16 MiB), all on 127.0.0.1:
#   - opentracker, no DHT or local discovery anywhere;
#   - 2 fast seeders at 4 MB/s (this folder's libtorrent seeder and aria2c);
#   - 6 slow seeders at 300 KB/s out of a pool of 8 (libtorrent, aria2c,
#     transmission-cli); every 30 s the longest-running leaves and another joins;
#   - 1 aria2c seeding a corrupted copy at 1 MB/s (every piece fails its hash).
# Per round, client and piece size, from the <video> element's events: start
# call to first `playing` and metadata to first `playing`, stalls over the
# played stretch, five seeks to fixed positions, buffered-ahead seconds every
# second; and the client's CPU time and peak memory.
#
#   bash bench/playback_bench.sh          10-minute video, 3 rounds, 120 s played
#   QUICK=1 bash bench/playback_bench.sh  4-minute video, 1 round, 30 s played
#   ROUNDS=N PLAY_SECONDS=N MINUTES=N PIECES="4 8 16" CLIENTS="zephlora webtorrent peerflix"
#   RESULTS=name   the results' base name in bench/results (default playback, playback-quick)
#
# Writes bench/results/$RESULTS.md, $RESULTS-{4,8,16}mib.png and $RESULTS.json.
# The rounds run in a network namespace of their own with only a loopback
# interface when the machine allows it (root); everything talks to 127.0.0.1.
set -euo pipefail

bench=playback-bench
source "$(dirname "$0")/lib.sh"

quick=${QUICK:-0}
if [[ $quick == 1 ]]; then
  minutes=${MINUTES:-4} rounds=${ROUNDS:-1} play=${PLAY_SECONDS:-30} name=${RESULTS:-playback-quick}
else
  minutes=${MINUTES:-10} rounds=${ROUNDS:-3} play=${PLAY_SECONDS:-120} name=${RESULTS:-playback}
fi
pieces=${PIECES:-4 8 16}
clients=${CLIENTS:-zephlora webtorrent peerflix}
cache=${ZP_CACHE:-$HOME/.cache/zephlora}/playback-bench
mkdir -p "$cache"

# --- what it needs --------------------------------------------------------
bench_install ffmpeg=ffmpeg aria2c=aria2 transmission-cli=transmission-cli opentracker=opentracker \
  chromium=chromium node=nodejs npm=npm cmake=cmake ninja=ninja-build unshare=util-linux ip=iproute2 getconf=libc-bin
# The charts: Debian's matplotlib, with Debian's own Python.
py=/usr/bin/python3
if ! "$py" -c 'import matplotlib' 2>/dev/null; then
  [[ $(id -u) == 0 ]] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive ${sudo:-} apt-get update -qq
  DEBIAN_FRONTEND=noninteractive ${sudo:-} apt-get install -y -qq --no-install-recommends python3-matplotlib >/dev/null
fi

# The npm clients, pinned, in a folder of the bench's own. webtorrent-cli 4.1.0
# is the last whose WebTorrent runs without a native WebRTC module (later ones
# load node-datachannel, whose install fetches a prebuilt binary from outside
# the npm registry); --ignore-scripts because a dependency's install script
# only checks for pnpm.
npmdir=$cache/npm
want_npm="webtorrent-cli@4.1.0 peerflix@0.39.0"
if [[ $(cat "$npmdir/.installed" 2>/dev/null) != "$want_npm" ]]; then
  echo "$bench: installing $want_npm into $npmdir" >&2
  rm -rf "$npmdir" && mkdir -p "$npmdir"
  (cd "$npmdir" && npm install --no-audit --no-fund --ignore-scripts --prefix . $want_npm >/dev/null)
  echo "$want_npm" >"$npmdir/.installed"
fi

bench_build zephlora zp_stream_helper
helper=$build/bench/zp_stream_helper
zephlora=$build/src/app/zephlora

# --- the video and its torrents -------------------------------------------
# H.264 + AAC in MP4 at about 8 Mbit/s (constant rate, noise keeps it honest),
# 426x240 so that software decoding never limits playback; moov first and a
# key frame every 2 s, as streamed files have.
video=$cache/video-${minutes}m.mp4
if [[ ! -s $video ]]; then
  echo "$bench: making a $minutes-minute video with ffmpeg" >&2
  secs=$((minutes * 60))
  ffmpeg -loglevel error -y -f lavfi -i "testsrc2=size=426x240:rate=30:duration=$secs,noise=alls=40:allf=t+u" \
    -f lavfi -i "sine=frequency=440:duration=$secs" -c:v libx264 -preset ultrafast -tune zerolatency \
    -b:v 7800k -maxrate 7800k -minrate 7800k -bufsize 3900k -x264-params nal-hrd=cbr:force-cfr=1 \
    -g 60 -keyint_min 60 -pix_fmt yuv420p -c:a aac -b:a 128k -movflags +faststart -shortest "$video.tmp.mp4"
  mv "$video.tmp.mp4" "$video"
fi
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$video")
bitrate=$(ffprobe -v error -show_entries format=bit_rate -of csv=p=0 "$video")
# The corrupt peer's copy: one byte changed in every 64 KiB, so every piece
# it sends fails its hash check.
bad=$cache/video-${minutes}m-bad.mp4
if [[ ! -s $bad ]]; then
  "$py" - "$video" "$bad" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
for i in range(4099, len(data), 65536):
    data[i] ^= 0xFF
open(sys.argv[2], "wb").write(data)
PY
fi

swarms=()
for p in $pieces; do
  dir=$cache/m$minutes-p$p baddir=$cache/m$minutes-p$p-bad
  mkdir -p "$dir" "$baddir"
  ln -f "$video" "$dir/video.mp4"
  ln -f "$bad" "$baddir/video.mp4"
  if [[ ! -s $dir/bench.torrent || $dir/bench.torrent -ot $video ]]; then
    "$helper" torrent "$dir/video.mp4" $((p << 20)) "$dir/bench.torrent" >/dev/null
  fi
  cp "$dir/bench.torrent" "$baddir/bench.torrent"
  hash=$("$helper" torrent "$dir/video.mp4" $((p << 20)) "$work/t$p.torrent" | sed -n 's/^hash //p')
  swarms+=("{\"piece\":$p,\"hash\":\"$hash\",\"dir\":\"$dir\",\"corruptDir\":\"$baddir\",\"name\":\"video.mp4\"}")
done

# --- the rounds -------------------------------------------------------------
seeks=$("$py" -c "d=float('$duration'); print([round(d*f) for f in (0.5, 0.2, 0.8, 0.35, 0.65)])")
json_list() { "$py" -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$@"; }
cat >"$work/settings.json" <<EOF
{
  "work": "$work/run",
  "zephlora": "$zephlora",
  "helper": "$helper",
  "peerflix": "$npmdir/node_modules/peerflix/app.js",
  "webtorrent": "$npmdir/node_modules/webtorrent-cli/bin/cmd.js",
  "webtorrentLib": "$npmdir/node_modules/webtorrent/index.js",
  "webtorrentHooks": "$root/bench/playback/webtorrent-hooks.mjs",
  "trackerReady": "$root/scripts/tracker-ready.sh",
  "site": "$root/bench/playback/site",
  "rounds": $rounds,
  "playSeconds": $play,
  "seeks": $seeks,
  "afterSeek": 3,
  "seekLimit": 20,
  "startLimit": 90,
  "clients": $(json_list $clients),
  "fastLimit": 4000000,
  "slowLimit": 300000,
  "corruptLimit": 1000000,
  "churnSeconds": 30,
  "out": "$work/results.json",
  "swarms": [$(IFS=,; echo "${swarms[*]}")]
}
EOF
mkdir -p "$work/run"
# opentracker may read its whitelist as another user after its chroot.
chmod 755 "$work" "$work/run"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started_at=$(date -u '+%Y-%m-%d %H:%M UTC')
runner=(node "$root/bench/playback/run.mjs" "$work/settings.json")
if [[ $(id -u) == 0 ]] && unshare --net true 2>/dev/null; then
  netns="a network namespace of its own (loopback only)"
  unshare --net bash -c 'ip link set lo up && exec "$@"' bash "${runner[@]}" &
else
  netns="the machine's network namespace, every address 127.0.0.1"
  "${runner[@]}" &
fi
pids+=($!)
wait "${pids[-1]}"
# The logs of the last run (the program's, each seeder's and client's) stay
# for a look at what happened.
rm -rf "$cache/last-run" && mkdir -p "$cache/last-run"
cp -r "$work/run/logs" "$cache/last-run/"
for f in "$work"/run/runs/*/Zephlora/zephlora.log; do
  [[ -f $f ]] && cp "$f" "$cache/last-run/$(basename "$(dirname "$(dirname "$f")")").zephlora.log"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

mkdir -p "$root/bench/results"
cp "$work/results.json" "$root/bench/results/$name.json"
"$py" "$root/bench/playback/report.py" "$work/results.json" "$root/bench/results" "$name" <<EOF
{"started": "$started_at", "load_before": "$load_before", "load_after": "$load_after",
 "cores": $(nproc), "cpu": "$(awk -F: '/model name/ {gsub(/^ +/, "", $2); print $2; exit}' /proc/cpuinfo)",
 "mem": "$(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo)", "kernel": "$(uname -sr)",
 "minutes": $minutes, "duration": $duration, "bitrate": $bitrate, "rounds": $rounds, "play": $play,
 "seeks": $seeks, "netns": "$netns", "quick": $quick,
 "chromium": "$(chromium --version 2>/dev/null | head -1)", "node": "$(node --version)",
 "aria2c": "$(aria2c --version | head -1 | awk '{print $3}')",
 "transmission": "$(transmission-cli --version 2>&1 | head -1 | awk '{print $2}')",
 "command": "$( [[ $quick == 1 ]] && echo 'QUICK=1 ')bash bench/playback_bench.sh"}
EOF
cat "$root/bench/results/$name.md"
