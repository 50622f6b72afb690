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

root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZP_BENCH_BUILD:-$root/build/bench}
size_mib=${1:-512}
runs=${RUNS:-5}
wrk_seconds=${WRK_SECONDS:-10}
out=$root/bench/results/serve.md

need=()
command -v nginx >/dev/null || need+=(nginx-light)
command -v wrk >/dev/null || need+=(wrk)
command -v curl >/dev/null || need+=(curl)
if ((${#need[@]})); then
  sudo=""
  [[ $(id -u) == 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

echo "serve-bench: building zp_serve_file in $build" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target zp_serve_file -j2 >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/www" "$work/tmp"
file=$work/www/video.mp4
echo "serve-bench: writing a $size_mib MiB file" >&2
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
chmod 644 "$file"
size=$(stat -c %s "$file")

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits (bounded) until a URL answers.
await_url() {
  for _ in $(seq 100); do
    curl -s -o /dev/null -r 0-0 "$1" && return 0
    sleep 0.1
  done
  echo "serve-bench: $1 does not answer" >&2
  return 1
}

"$build/bench/zp_serve_file" "$file" >"$work/zp.url" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/zp.url ]] && break; sleep 0.1; done
zp_url=$(head -n1 "$work/zp.url")
await_url "$zp_url"

started_url=""
start_nginx() { # name sendfile(on|off); sets started_url
  local name=$1 sf=$2 port
  port=$(free_port)
  mkdir -p "$work/$name"
  cat >"$work/$name/nginx.conf" <<EOF
worker_processes 1;
daemon off;
user root;
pid $work/$name/nginx.pid;
error_log $work/$name/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile $sf;
  tcp_nopush on;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  types { video/mp4 mp4; }
  server { listen 127.0.0.1:$port; root $work/www; }
}
EOF
  nginx -c "$work/$name/nginx.conf" -e "$work/$name/error.log" >/dev/null 2>"$work/$name/stderr" &
  pids+=($!)
  started_url="http://127.0.0.1:$port/video.mp4"
}
start_nginx nginx-sendfile on
nginx_sf_url=$started_url
start_nginx nginx-copy off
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

median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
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

med() { tr ' ' '\n' <<<"$1" | grep -v '^$' | median; }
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
