#!/usr/bin/env bash
# Downloads over loopback: the download manager (bench/zp_dl_bench) against
# the curl command line fetching the same file from the same local nginx in
# the same run, alternating which goes first, with the manager's peak
# resident memory; then the manager's file server playing the finished file back
# with ranges, against nginx serving that same file.
#
#   bench/dl_bench.sh [FILE_MiB]        (default 1024)
#   RUNS=3  WRK_SECONDS=10  ZP_BENCH_BUILD=build/bench
#
# Writes bench/results/dl.md. Installs nginx-light, wrk and curl when missing.
# Talks to 127.0.0.1 only and stops what it started by process id.
set -euo pipefail

bench=dl-bench
source "$(dirname "$0")/lib.sh"
size_mib=${1:-1024}
runs=${RUNS:-3}
wrk_seconds=${WRK_SECONDS:-10}
out=$root/bench/results/dl.md

bench_install nginx=nginx-light wrk=wrk curl=curl
bench_build zp_dl_bench
helper=$build/bench/zp_dl_bench

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
uptime_before=$(uptime)

chmod 755 "$work"
mkdir -p "$work/www" "$work/tmp" "$work/curl"
src=$work/www/video.mkv
echo "dl-bench: writing a $size_mib MiB file" >&2
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$src"
chmod 644 "$src"
size=$(stat -c %s "$src")
src_sum=$(sha256sum "$src" | cut -d' ' -f1)

# The source of every download: nginx with sendfile, so the server is never
# the slower side.
start_nginx source on "$work/www" video.mkv video/x-matroska
src_url=$started_url
await_url "$src_url"

max() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | tail -n1; }
mibps() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b/s/1048576}'; }
kib_to_mb() { awk -v k="$1" 'BEGIN {printf "%.1f", k*1024/1000000}'; }
fsync_file() { python3 -c 'import os,sys; fd=os.open(sys.argv[1], os.O_RDONLY); os.fsync(fd)' "$1"; }

curl_rate=""
curl_cpu=""
zp_cpu=""
curl_sync_rate=""
zp_rate=""
zp_bytes_rate=""
zp_hwm=""
zp_url=""
zp_dir=""
zp_pid=""

# Each timed transfer starts with nothing of the other side's left to write
# back: the manager flushes its index when a download starts, and that flush
# would otherwise wait for the gigabyte curl has just left in the page cache
# (curl never flushes, so it never pays for the manager's).
settle() { sync -f "$work"; }

run_curl() { # round
  local t0 t1 res
  settle
  # The CPU time the shell's time keyword reports for curl (user + system).
  local TIMEFORMAT='%U %S' cpu
  cpu=$({ time curl -s -o "$work/curl/video.mkv" -w '%{time_total} %{size_download}' "$src_url" >"$work/curl/res"; } 2>&1)
  res=$(<"$work/curl/res")
  [[ ${res#* } == "$size" ]] || { echo "dl-bench: curl got ${res#* } bytes" >&2; exit 1; }
  curl_rate+="$(mibps "$size" "${res% *}") "
  curl_cpu+="$(awk -v u="${cpu% *}" -v s="${cpu#* }" 'BEGIN {print u + s}') "
  t0=$(now)
  fsync_file "$work/curl/video.mkv"
  t1=$(now)
  curl_sync_rate+="$(mibps "$size" "$(awk -v a="${res% *}" -v b="$t0" -v c="$t1" 'BEGIN {print a + c - b}')") "
  if (($1 == 1)); then
    [[ $(sha256sum "$work/curl/video.mkv" | cut -d' ' -f1) == "$src_sum" ]] || { echo "dl-bench: curl's copy differs" >&2; exit 1; }
  fi
  rm -f "$work/curl/video.mkv"
}

run_zp() { # round last(0|1)
  local round=$1 last=$2 dir=$work/zp-$1 pid line="" hwm
  mkdir -p "$dir"
  : >"$work/zp-$round.out"
  rm -f "$work/in" && mkfifo "$work/in"
  settle
  "$helper" "$dir" "$src_url" <"$work/in" >"$work/zp-$round.out" 2>"$work/zp-$round.err" &
  pid=$!
  pids+=($pid)
  exec 3>"$work/in"
  # Waiting for the result with shell builtins and a rare sleep: sampling
  # /proc with grep and awk every 50 ms forked some 60 processes a second
  # beside the manager (and none beside curl), which on a loaded 2-core
  # machine took its share of the CPU from the manager. The kernel's VmHWM
  # gives the peak resident set exactly without sampling.
  while kill -0 "$pid" 2>/dev/null; do
    IFS= read -r line <"$work/zp-$round.out" || true
    [[ $line == done* || $line == failed* ]] && break
    sleep 0.2
  done
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  # The manager's CPU time so far (user + system, from its start): it waits
  # for its standard input once the download is done.
  zp_cpu+="$(awk -v t="$(getconf CLK_TCK)" '{sub(/.*\) /, ""); print ($12 + $13) / t}' "/proc/$pid/stat") "
  line=$(head -n1 "$work/zp-$round.out")
  [[ $line == done* ]] || { echo "dl-bench: the manager: $line $(cat "$work/zp-$round.err")" >&2; exit 1; }
  read -r _ secs bytes bytes_secs <<<"$line"
  [[ $bytes == "$size" ]] || { echo "dl-bench: the manager got $bytes bytes" >&2; exit 1; }
  zp_rate+="$(mibps "$size" "$secs") "
  zp_bytes_rate+="$(mibps "$size" "$bytes_secs") "
  zp_hwm+="$hwm "
  if ((round == 1)); then
    [[ $(sha256sum "$dir/video.mkv" | cut -d' ' -f1) == "$src_sum" ]] || { echo "dl-bench: the manager's copy differs" >&2; exit 1; }
  fi
  if ((last)); then
    for _ in $(seq 100); do [[ $(wc -l <"$work/zp-$round.out") -ge 2 ]] && break; sleep 0.05; done
    zp_url=$(sed -n 2p "$work/zp-$round.out")
    zp_dir=$dir
    zp_pid=$pid
  else
    exec 3>&-
    wait "$pid" || true
    rm -rf "$dir"
  fi
}

for round in $(seq "$runs"); do
  echo "dl-bench: download round $round of $runs" >&2
  last=0
  ((round == runs)) && last=1
  if ((round % 2)); then
    run_curl "$round"
    run_zp "$round" "$last"
  else
    run_zp "$round" "$last"
    run_curl "$round"
  fi
done
[[ -n $zp_url ]] || { echo "dl-bench: no playback address" >&2; exit 1; }
await_url "$zp_url"

# Serving the finished file: the manager's file server against nginx on the
# same file in the download folder.
start_nginx nginx-sendfile on "$zp_dir" video.mkv video/x-matroska
nginx_sf_url=$started_url
start_nginx nginx-copy off "$zp_dir" video.mkv video/x-matroska
nginx_cp_url=$started_url
await_url "$nginx_sf_url"
await_url "$nginx_cp_url"

names=(zp nginx-sendfile nginx-copy)
declare -A url=([zp]=$zp_url [nginx-sendfile]=$nginx_sf_url [nginx-copy]=$nginx_cp_url)
ref=$(curl -s -r 1000-1999 "$nginx_sf_url" | sha256sum)
for n in "${names[@]}"; do
  got=$(curl -s -r 1000-1999 "${url[$n]}" | sha256sum)
  [[ $got == "$ref" ]] || { echo "dl-bench: $n serves different bytes" >&2; exit 1; }
done

declare -A full range64 wrk_rps wrk_mibps
for n in "${names[@]}"; do full[$n]=""; range64[$n]=""; wrk_rps[$n]=""; wrk_mibps[$n]=""; done
chunk=$((64 * 1024 * 1024))
for round in $(seq "$runs"); do
  echo "dl-bench: serving round $round of $runs" >&2
  for n in "${names[@]}"; do
    u=${url[$n]}
    full[$n]+="$(curl -s -o /dev/null -w '%{speed_download}' "$u") "
    start=$(((round * 3 % (size / chunk)) * chunk))
    range64[$n]+="$(curl -s -o /dev/null -r "$start-$((start + chunk - 1))" -w '%{speed_download}' "$u") "
    w=$(wrk -t2 -c8 -d"${wrk_seconds}s" -H "Range: bytes=1048576-2097151" "$u")
    grep -q "Non-2xx" <<<"$w" && { echo "dl-bench: $n answered non-2xx under wrk" >&2; exit 1; }
    wrk_rps[$n]+="$(awk '/Requests\/sec/ {print $2}' <<<"$w") "
    tr=$(awk '/Transfer\/sec/ {print $2}' <<<"$w")
    wrk_mibps[$n]+="$(awk -v t="$tr" 'BEGIN {v=t+0; if (t ~ /GB/) v*=1024; else if (t ~ /KB/) v/=1024; print v}') "
  done
done
exec 3>&-
wait "$zp_pid" || true

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
uptime_after=$(uptime)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a/b; else print "-"}'; }
m_curl=$(med "$curl_rate")
m_curl_sync=$(med "$curl_sync_rate")
m_zp=$(med "$zp_rate")
m_zp_bytes=$(med "$zp_bytes_rate")
# CPU seconds per GiB moved, which the machine's other work does not change.
per_gib() { awk -v c="$1" -v b="$size" 'BEGIN {printf "%.2f", c / (b / 1073741824)}'; }
m_curl_cpu=$(per_gib "$(med "$curl_cpu")")
m_zp_cpu=$(per_gib "$(med "$zp_cpu")")
peak_mb=$(kib_to_mb "$(max "$zp_hwm")")
declare -A m_full m_range m_rps m_wrk
for n in "${names[@]}"; do
  m_full[$n]=$(awk -v v="$(med "${full[$n]}")" 'BEGIN {printf "%.0f", v/1048576}')
  m_range[$n]=$(awk -v v="$(med "${range64[$n]}")" 'BEGIN {printf "%.0f", v/1048576}')
  m_rps[$n]=$(awk -v v="$(med "${wrk_rps[$n]}")" 'BEGIN {printf "%.0f", v}')
  m_wrk[$n]=$(awk -v v="$(med "${wrk_mibps[$n]}")" 'BEGIN {printf "%.0f", v}')
done
row() { # label unit array
  local -n a=$3
  local z=${a[zp]} s=${a[nginx-sendfile]} c=${a[nginx-copy]}
  echo "| $1 | $2 | $z | $s | $c | $(ratio "$z" "$s") | $(ratio "$z" "$c") |"
}
verdict() { awk -v v="$1" -v t="$2" -v lt="${3:-0}" 'BEGIN {ok = lt ? v < t : v >= t; print ok ? "met" : "NOT met"}'; }

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
dl_ratio=$(ratio "$m_zp" "$m_curl")
bytes_ratio=$(ratio "$m_zp_bytes" "$m_curl")
serve_ratio=$(ratio "${m_full[zp]}" "${m_full[nginx-sendfile]}")
wrk_ratio=$(ratio "${m_wrk[zp]}" "${m_wrk[nginx-sendfile]}")
{
  echo "# Downloads: the manager against curl, its file server against nginx"
  echo
  echo "Measured $(date -u +%Y-%m-%d) by \`bench/dl_bench.sh $size_mib\` with RUNS=$runs, WRK_SECONDS=$wrk_seconds."
  echo
  echo "- Machine: $(nproc) cores ($cpu), $(free -g | awk '/Mem:/ {print $2}') GiB memory, $(uname -sr); cores shared with other work, so figures move between runs; compare within one run."
  echo "- Load average (1, 5, 15 min): $load_before at the start, $load_after at the end (\`uptime\`: \"${uptime_before# }\", then \"${uptime_after# }\")."
  echo "- File: $size_mib MiB of random bytes, served over 127.0.0.1 by nginx $(nginx -v 2>&1 | sed 's/.*nginx\///') (one worker, sendfile on); downloads go to a folder on the same disk ($(df -T "$work" | awk 'NR==2 {print $2}'))."
  echo "- Manager: \`zp_dl_bench\` (Release build) with libcurl $(curl-config --version 2>/dev/null | cut -d' ' -f2 || echo '?'), timed from \`Start\` to the last byte received, and to the state \"done\", which also waits for the file to be flushed to the disk and renamed into place. Client: curl $(curl --version | head -n1 | cut -d' ' -f2) writing to a file (\`-o\`), which does not flush; the \"curl then fsync\" row adds that flush, to compare with \"done\"."
  echo "- Memory: the manager process's peak resident set (VmHWM in /proc/PID/status, read once the download is done)."
  echo
  echo "Medians over $runs alternating rounds (odd rounds curl first, even rounds the manager first; the file system synced before each transfer). Per round, MiB/s:"
  echo
  echo "| round | curl | manager, to the last byte | manager, to \"done\" | CPU s, curl | CPU s, manager |"
  echo "|---|---|---|---|---|---|"
  read -ra rc <<<"$curl_rate"
  read -ra rb <<<"$zp_bytes_rate"
  read -ra rz <<<"$zp_rate"
  read -ra cc <<<"$curl_cpu"
  read -ra cz <<<"$zp_cpu"
  for i in "${!rc[@]}"; do echo "| $((i + 1)) | ${rc[$i]} | ${rb[$i]} | ${rz[$i]} | ${cc[$i]} | ${cz[$i]} |"; done
  echo
  echo "| download of $size_mib MiB | unit | value | target | |"
  echo "|---|---|---|---|---|"
  echo "| curl | MiB/s | $m_curl | | |"
  echo "| curl then fsync | MiB/s | $m_curl_sync | | |"
  echo "| manager, to the last byte | MiB/s | $m_zp_bytes | | |"
  echo "| manager, to \"done\" (flushed, renamed) | MiB/s | $m_zp | | |"
  echo "| manager to the last byte / curl | ratio | $bytes_ratio | >= 0.95 | $(verdict "$bytes_ratio" 0.95) |"
  echo "| manager to \"done\" / curl | ratio | $dl_ratio | >= 0.95 | $(verdict "$dl_ratio" 0.95) |"
  echo "| manager to \"done\" / (curl then fsync) | ratio | $(ratio "$m_zp" "$m_curl_sync") | | |"
  echo "| curl CPU time (user + system) | s per GiB | $m_curl_cpu | | |"
  echo "| manager CPU time (user + system, whole process) | s per GiB | $m_zp_cpu | | |"
  echo "| manager peak resident memory (VmHWM) | MB | $peak_mb | < 50 | $(verdict "$peak_mb" 50 1) |"
  echo
  echo "Serving the finished file: the manager's file server (\`URL\` of the item) against nginx on the same file. Ratios are manager / nginx; the target is 0.8 against nginx in its usual setting (sendfile on)."
  echo
  echo "| measure | unit | manager | nginx sendfile | nginx copy | manager/sendfile | manager/copy |"
  echo "|---|---|---|---|---|---|---|"
  row "whole file, one curl GET" "MiB/s" m_full
  row "64 MiB range, one curl GET" "MiB/s" m_range
  row "1 MiB ranges, wrk 2 threads x 8 connections" "requests/s" m_rps
  row "1 MiB ranges, wrk 2 threads x 8 connections" "MiB/s" m_wrk
  echo
  echo "Target 0.8 x nginx sendfile: whole file $serve_ratio ($(verdict "$serve_ratio" 0.8)), wrk ranges $wrk_ratio ($(verdict "$wrk_ratio" 0.8))."
} >"$out"
cat "$out"
