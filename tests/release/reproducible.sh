#!/usr/bin/env bash
# Builds the release zephlora.exe from this commit in two folders of
# different names and depths and checks that the two are the same bytes and
# name no folder of the machine.
#   reproducible.sh
# Needs ZP_WIN_DEPS and ZP_WEBVIEW2_LOADER_DLL (as the windows-release preset).
#   ZP_REPRO_FULL=1  the second build compiles everything itself instead of
#                    taking objects from the compiler cache (minutes longer)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree() { # a copy of the committed tree at $1
  mkdir -p "$1"
  git -C "$root" archive HEAD | tar -x -C "$1"
}
build() { # $1: source folder; prints the exe
  cmake --preset windows-release -S "$1" >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; return 1; }
  cmake --build "$1/build/windows-release" --target zephlora >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; return 1; }
  echo "$1/build/windows-release/src/app/zephlora.exe"
}

a=$work/one/zephlora
b=$work/two/a-longer-folder-name/src
tree "$a"
tree "$b"
exe_a=$(build "$a")
# From the compiler cache both builds get the same objects, so only linking
# is compared; an object naming its folder is still caught by the scan
# below. The full run compiles the second build itself.
if [[ ${ZP_REPRO_FULL:-0} == 1 ]]; then
  exe_b=$(CCACHE_DISABLE=1 build "$b")
else
  exe_b=$(build "$b")
fi

status=0
if ! cmp -s "$exe_a" "$exe_b"; then
  echo "FAIL: the two release builds differ:"
  cmp -l "$exe_a" "$exe_b" | head -5
  status=1
fi
for needle in "$work" "$root" "$HOME" "${ZP_WIN_DEPS:-/nonexistent}"; do
  if grep -qaF "$needle" "$exe_a"; then
    echo "FAIL: the release exe names the folder $needle"
    status=1
  fi
done
if ((status == 0)); then
  echo "PASS: two release builds in two folders are byte-identical ($(stat -c %s "$exe_a") bytes, sha256 $(sha256sum "$exe_a" | cut -c1-16)...)"
fi
exit $status
