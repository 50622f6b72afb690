#!/usr/bin/env bash
# Ranged file serving on loopback: the loopback service's serveContent
# (bench/zp_serve_file) against nginx serving the same file, measured with
# curl and wrk. Rounds alternate between the servers; medians are reported.
#
#   bench/serve_bench.sh [FILE_MiB]        (default 512)
#   RUNS=5  WRK_SECONDS=10  ZP_BENCH_BUILD=build/bench
#
# Writes bench/results/serve.md. Installs nginx-light, wrk and curl when missing.
set -euo pipefail

bench=serve-bench
source "$(dirname "$0")/lib.sh"
size_mib=${1:-512}
runs=${RUNS:-5}
wrk_seconds=${WRK_SECONDS:-10}
out=$root/bench/results/serve.md

bench_install nginx=nginx-light wrk=wrk curl=curl
bench_build zp_serve_file

chmod 755 "$work"
mkdir -p "$work/www" "$work/tmp"
file=$work/www/video.mp4
echo "serve-bench: writing a $size_mib MiB file" >&2
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
chmod 644 "$file"
size=$(stat -c %s "$file")

"$build/bench/zp_serve_file" "$file" >"$work/zp.url" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/zp.url ]] && break; sleep 0.1; done
zp_url=$(head -n1 "$work/zp.url")
await_url "$zp_url"

start_nginx nginx-sendfile on "$work/www" video.mp4 video/mp4
nginx_sf_url=$started_url
start_nginx nginx-copy off "$work/www" video.mp4 video/mp4
nginx_cp_url=$started_url
await_url "$nginx_sf_url"
await_url "$nginx_cp_url"

names=(zp nginx-sendfile nginx-copy)
declare -A url=([zp]=$zp_url [nginx-sendfile]=$nginx_sf_url [nginx-copy]=$nginx_cp_url)

# Sanity: every server gives the same bytes for a range.
ref=$(curl -s -r 1000-1999 "$zp_url" | sha256sum)
for n in "${names[@]}"; do
  got=$(curl -s -r 1000-1999 "${url[$n]}" | sha256sum)
  [[ $got == "$ref" ]] || { echo "serve-bench: $n serves different bytes" >&2; exit 1; }
done

mibps() { awk -v b="$1" 'BEGIN {printf "%.0f", b/1048576}'; }

declare -A full range64 ttfb wrk_rps wrk_mibps
for n in "${names[@]}"; do full[$n]=""; range64[$n]=""; ttfb[$n]=""; wrk_rps[$n]=""; wrk_mibps[$n]=""; done

chunk=$((64 * 1024 * 1024))
for round in $(seq "$runs"); do
  echo "serve-bench: round $round of $runs" >&2
  for n in "${names[@]}"; do
    u=${url[$n]}
    full[$n]+="$(curl -s -o /dev/null -w '%{speed_download}' "$u") "
    # A 64 MiB range at a different place each round.
    start=$(((round * 3 % (size / chunk)) * chunk))
    range64[$n]+="$(curl -s -o /dev/null -r "$start-$((start + chunk - 1))" -w '%{speed_download}' "$u") "
    # Time to the first byte of a 1 MiB range (a player's seek), 10 tries.
    for i in $(seq 10); do
      off=$(((i * 7919 + round * 104729) * 4096 % (size - 1048576)))
      ttfb[$n]+="$(curl -s -o /dev/null -r "$off-$((off + 1048575))" -w '%{time_starttransfer}' "$u") "
    done
    # Many 1 MiB range requests over 8 kept-alive connections.
    w=$(wrk -t2 -c8 -d"${wrk_seconds}s" -H "Range: bytes=1048576-2097151" "$u")
    wrk_rps[$n]+="$(awk '/Requests\/sec/ {print $2}' <<<"$w") "
    tr=$(awk '/Transfer\/sec/ {print $2}' <<<"$w")
    wrk_mibps[$n]+="$(awk -v t="$tr" 'BEGIN {v=t+0; if (t ~ /GB/) v*=1024; else if (t ~ /KB/) v/=1024; print v}') "
    grep -q "Non-2xx" <<<"$w" && { echo "serve-bench: $n answered non-2xx under wrk" >&2; exit 1; }
  done
done

declare -A m_full m_range m_ttfb m_rps m_wrk
for n in "${names[@]}"; do
  m_full[$n]=$(mibps "$(med "${full[$n]}")")
  m_range[$n]=$(mibps "$(med "${range64[$n]}")")
  m_ttfb[$n]=$(awk -v s="$(med "${ttfb[$n]}")" 'BEGIN {printf "%.2f", s*1000}')
  m_rps[$n]=$(awk -v v="$(med "${wrk_rps[$n]}")" 'BEGIN {printf "%.0f", v}')
  m_wrk[$n]=$(awk -v v="$(med "${wrk_mibps[$n]}")" 'BEGIN {printf "%.0f", v}')
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a/b; else print "-"}'; }
row() { # label unit array higher-is-better(1|0)
  local label=$1 unit=$2 arr=$3
  local -n a=$arr
  local z=${a[zp]} s=${a[nginx-sendfile]} c=${a[nginx-copy]}
  echo "| $label | $unit | $z | $s | $c | $(ratio "$z" "$s") | $(ratio "$z" "$c") |"
}

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
{
  echo "# Ranged file serving: serveContent against nginx"
  echo
  echo "Measured $(date -u +%Y-%m-%d) by \`bench/serve_bench.sh $size_mib\` with RUNS=$runs, WRK_SECONDS=$wrk_seconds."
  echo
  echo "- Machine: $(nproc) cores ($cpu), $(free -g | awk '/Mem:/ {print $2}') GiB memory, $(uname -sr); cores shared with other work, so figures move between runs; compare within one run."
  echo "- File: $size_mib MiB of random bytes in the page cache, served over 127.0.0.1."
  echo "- zp: \`zp_serve_file\` (Release build): one connection thread per client, 256 KiB read buffer, the socket writes on the server's I/O thread."
  echo "- nginx $(nginx -v 2>&1 | sed 's/.*nginx\///'), one worker: with \`sendfile on\` (its usual setting, zero-copy) and with \`sendfile off\` (copying through user space, as serveContent does)."
  echo "- curl $(curl --version | head -n1 | cut -d' ' -f2), wrk $(wrk -v 2>&1 | head -n1 | cut -d' ' -f2)."
  echo
  echo "A single curl transfer is bounded by curl's own copying as much as by the server; wrk's parallel range requests load the servers harder. zp reads the file on the connection threads while its I/O thread sends, so it can use both cores where one nginx worker uses one."
  echo
  echo "Medians over $runs alternating rounds. Ratios are zp / nginx: above 1 means zp is faster (for time to first byte, below 1 means zp answers sooner)."
  echo
  echo "| measure | unit | zp | nginx sendfile | nginx copy | zp/sendfile | zp/copy |"
  echo "|---|---|---|---|---|---|---|"
  row "whole file, one curl GET" "MiB/s" m_full
  row "64 MiB range, one curl GET" "MiB/s" m_range
  row "time to first byte, 1 MiB range at a random offset" "ms" m_ttfb
  row "1 MiB ranges, wrk 2 threads x 8 connections" "requests/s" m_rps
  row "1 MiB ranges, wrk 2 threads x 8 connections" "MiB/s" m_wrk
} >"$out"
cat "$out"
