#!/usr/bin/env bash
# Runs a Linux zephlora against the demo home site: a local seeder (with
# opentracker) streams a sample video, a local file server offers it as a
# download. With a display the demo opens in a Zephlora window; without one it
# runs in headless Chromium for a while, prints what the page reported and
# writes a screenshot (ZP_DEMO_DIR/demo.png, or the path in ZP_SCREENSHOT).
#
#   run-demo.sh PROGRAM SEEDER           the demo (scripts/run.sh builds both)
#   run-demo.sh --check PROGRAM SEEDER   headless, until the page is done, and
#                                        exits 0 only when it streamed, downloaded
#                                        and played everything
#   ZP_DEMO_DIR  its folder (default build/demo: sample video, data, downloads)
set -euo pipefail
check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi
program=$(realpath "$1")
seeder=$(realpath "$2")
cd "$(dirname "$0")/.."
demo=${ZP_DEMO_DIR:-$PWD/build/demo}
mkdir -p "$demo/media" "$demo/tracker"
demo=$(realpath "$demo")
rm -rf "$demo/site"
cp -r demo/site "$demo/site"

# A sample video: 30 seconds made by ffmpeg (kept between runs).
sample=$demo/media/sample.webm
if [[ ! -s $sample ]]; then
  ffmpeg -loglevel error -y -f lavfi -i "testsrc2=duration=30:size=640x360:rate=30" \
    -f lavfi -i "sine=frequency=330:duration=30" -c:v libvpx -deadline realtime -cpu-used 8 -b:v 800k -g 60 -c:a libvorbis -shortest "$sample"
fi
hash=$("$seeder" "$sample" | sed -n 's/^hash //p')

pids=()
fifos=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "${fifos[@]}"; do rm -f "$f"; done
}
trap cleanup EXIT

# Starts a helper that prints "port N" and runs until its input ends; the
# input is a FIFO this script holds open until it ends. Sets helper_port.
start_helper() { # name command...
  local name=$1 fifo=$demo/$1.in out=$demo/$1.out fd
  shift
  rm -f "$fifo"
  mkfifo "$fifo"
  fifos+=("$fifo")
  "$@" <"$fifo" >"$out" 2>"$demo/$name.log" &
  pids+=($!)
  exec {fd}>"$fifo"
  helper_port=
  for _ in $(seq 600); do
    helper_port=$(sed -n 's/^port //p' "$out" 2>/dev/null)
    [[ -n $helper_port ]] && return 0
    sleep 0.1
  done
  echo "run-demo: $name did not start (see $demo/$name.log)" >&2
  exit 1
}

echo "$hash" >"$demo/tracker/whitelist"
tport=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
opentracker -i 127.0.0.1 -p "$tport" -P "$tport" -d "$demo/tracker" -w whitelist >"$demo/tracker.log" 2>&1 &
pids+=($!)
bash scripts/tracker-ready.sh "$tport" "$hash"
tracker="http://127.0.0.1:$tport/announce"
start_helper seeder "$seeder" "$sample" "$tracker"
seed_port=$helper_port
start_helper files node demo/files.mjs "$sample"
files_port=$helper_port
cat >"$demo/site/config.json" <<JSON
{"ih":"$hash","tracker":"$tracker","download":"http://127.0.0.1:$files_port/sample.webm"}
JSON
echo "demo: seeder on 127.0.0.1:$seed_port, tracker $tracker, files on 127.0.0.1:$files_port" >&2

# The demo keeps its own data folder and download folder (through its own
# user-dirs file), apart from a real installation's.
export LOCALAPPDATA=$demo/data
mkdir -p "$demo/config" "$demo/videos"
echo "XDG_VIDEOS_DIR=\"$demo/videos\"" >"$demo/config/user-dirs.dirs"
export XDG_CONFIG_HOME=$demo/config
if [[ $EUID -eq 0 && -z ${ZP_ALLOW_NO_SANDBOX:-} ]]; then
  # The program refuses to run Chromium without its sandbox unless told to.
  echo "run-demo.sh: running as root: the demo's Chromium runs without its sandbox (ZP_ALLOW_NO_SANDBOX=1)" >&2
  export ZP_ALLOW_NO_SANDBOX=1
fi

if ((check)); then
  # The page's lines that show each power worked, in any order.
  want=('[log] ZPDesktop 1.3.0 on linux' '[p2p] playing at ' '[dl] state: done'
    '[dl] playing the finished file from the file server' '[presence] cleared: true' '[log] demo done')
  # A first run: no catalogue or downloads from an earlier one.
  rm -rf "$demo/videos"/* "$demo/data"
  out=$demo/check.out
  "$program" --dev --headless --site "$demo/site" --run-for 120 >"$out" 2>&1 &
  zp=$!
  pids+=("$zp")
  for _ in $(seq 1200); do
    grep -qF 'page: [log] demo done' "$out" && break
    kill -0 "$zp" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$zp" 2>/dev/null || true
  rc=0
  wait "$zp" || rc=$?
  status=0
  for line in "${want[@]}"; do
    grep -qF "page: $line" "$out" || { echo "run-demo: the page did not report \"$line\"" >&2; status=1; }
  done
  if grep -q 'page: .*\(streaming\|downloads\): ' "$out"; then
    echo "run-demo: the page reported a failure" >&2
    status=1
  fi
  ((rc == 0)) || { echo "run-demo: zephlora ended with $rc" >&2; status=1; }
  if ((status)); then
    cat "$out" >&2
  else
    grep '^page: ' "$out"
    echo "run-demo: the demo streamed, downloaded and played"
  fi
  exit $status
fi

if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
  "$program" --dev --site "$demo/site"
else
  shot=${ZP_SCREENSHOT:-$demo/demo.png}
  "$program" --dev --headless --site "$demo/site" --run-for "${ZP_DEMO_SECONDS:-30}" \
    --screenshot "$shot"
fi
