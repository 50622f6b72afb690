# What the benchmark scripts share; sourced, after `set -euo pipefail`, by a
# script that has set `bench` to the name its messages start with.
# Sets root and build, makes the scratch folder $work and removes it on exit,
# with every process whose id is in pids stopped first.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZP_BENCH_BUILD:-$root/build/bench}

work=$(mktemp -d)
pids=()
bench_cleanup() {
  # Closing the helpers' command pipes lets them end on their own.
  exec 3>&- 4>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap bench_cleanup EXIT
trap "exit 1" INT TERM

# Installs the Debian packages given as command=package pairs whose command
# is missing.
bench_install() {
  local need=() pair sudo=""
  for pair in "$@"; do command -v "${pair%%=*}" >/dev/null || need+=("${pair#*=}"); done
  ((${#need[@]})) || return 0
  [[ $(id -u) == 0 ]] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
}

# Stops with a hint when one of the commands is missing.
bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$bench: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
  done
}

# Builds the given targets in a Release build without the tests. A build
# folder of one's own (ZP_BENCH_BUILD) is used as it is configured.
bench_build() {
  echo "$bench: building $* in $build" >&2
  [[ -n ${ZP_BENCH_BUILD:-} && -f $build/CMakeCache.txt ]] ||
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZP_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target "$@" -j2 >/dev/null
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
listening() { (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
# The median of a space-separated list.
med() { tr ' ' '\n' <<<"$1" | grep -v '^$' | median; }

# Waits (bounded: $3 tries 50 ms apart, default 600) until a line starting
# with $2 appears in file $1; prints its rest.
await_line() {
  for _ in $(seq "${3:-600}"); do
    if grep -q "^$2 " "$1" 2>/dev/null; then grep "^$2 " "$1" | head -1 | cut -d' ' -f2-; return 0; fi
    sleep 0.05
  done
  echo "$bench: no '$2' from $1" >&2
  return 1
}

# Waits (bounded) until a URL answers a range request.
await_url() {
  for _ in $(seq 100); do
    curl -s -o /dev/null -r 0-0 "$1" && return 0
    sleep 0.1
  done
  echo "$bench: $1 does not answer" >&2
  return 1
}

# Starts opentracker on a free port, listing only the info hash $1; $2 names
# its folder in $work. Sets announce, and tr to announce escaped for a query.
start_tracker() {
  local hash=$1 dir=$work/$2 port
  port=$(free_port)
  mkdir -p "$dir"
  echo "$hash" >"$dir/whitelist"
  opentracker -i 127.0.0.1 -p "$port" -P "$port" -d "$dir" -w whitelist >"$dir.log" 2>&1 &
  pids+=($!)
  bash "$root/scripts/tracker-ready.sh" "$port" "$hash"
  announce="http://127.0.0.1:$port/announce"
  tr=$(python3 -c "import urllib.parse,sys; print(urllib.parse.quote(sys.argv[1], safe=''))" "$announce")
}

# Starts an nginx with one worker serving folder $3 on a free port; $1 names
# its folder in $work, $2 is its sendfile setting (on|off), $4 the file to ask
# for and $5 that file's MIME type. Sets started_url.
started_url=""
start_nginx() {
  local name=$1 sf=$2 www=$3 file=$4 mime=$5 port
  port=$(free_port)
  mkdir -p "$work/$name" "$work/tmp"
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
  types { $mime ${file##*.}; }
  server { listen 127.0.0.1:$port; root $www; }
}
EOF
  # Not holding a helper's command pipe (fd 3 or 4) open, or it never ends.
  nginx -c "$work/$name/nginx.conf" -e "$work/$name/error.log" >/dev/null 2>"$work/$name/stderr" 3>&- 4>&- &
  pids+=($!)
  started_url="http://127.0.0.1:$port/$file"
}
