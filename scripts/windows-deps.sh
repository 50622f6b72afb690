#!/usr/bin/env bash
# Builds the Windows (MinGW-w64) dependencies into a prefix cached outside the
# repository and prints the prefix. The cache key covers this script, its parts,
# the toolchain file and the versions of the packages it builds from, so any change rebuilds.
#   ZP_CACHE   cache root (default ~/.cache/zephlora)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${ZP_CACHE:-$HOME/.cache/zephlora}
host=x86_64-w64-mingw32
jobs=$(nproc)

pkgver() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none; }

# Debian source packages the parts build (apt-get source, deb-src entries from
# scripts/setup.sh). Every version the archive lists joins the cache key, so a
# new Debian version rebuilds.
sources=(openssl libtorrent-rasterbar curl)
srcversions() { # newest first
  local v out=()
  for v in $(apt-cache madison "$1" 2>/dev/null | awk -F'|' '$3 ~ /Sources/ {gsub(/ /, "", $2); print $2}' | sort -u); do
    local i=0
    while ((i < ${#out[@]})) && dpkg --compare-versions "${out[i]}" gt "$v"; do i=$((i + 1)); done
    out=("${out[@]:0:i}" "$v" "${out[@]:i}")
  done
  printf '%s\n' "${out[@]}"
}
for s in "${sources[@]}"; do
  if [[ -z $(srcversions "$s") ]]; then
    echo "windows-deps: no source package for $s is known to apt; run scripts/setup.sh" >&2
    exit 1
  fi
done

key=$( {
  cat "$here/windows-deps.sh" "$here"/windows-deps/*.sh "$here/../cmake/mingw-w64-x86_64.cmake" 2>/dev/null
  for p in g++-mingw-w64-x86-64-posix googletest libboost-dev nlohmann-json3-dev; do echo "$p $(pkgver "$p")"; done
  for s in "${sources[@]}"; do echo "$s" $(srcversions "$s"); done
} | sha256sum | cut -c1-16)
prefix=$cache/win-deps/$key

if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

log=$cache/win-deps/$key.log
mkdir -p "$cache/win-deps"
rm -rf "$prefix" "$prefix.work"
mkdir -p "$prefix/include" "$prefix.work"
work=$prefix.work
echo "windows-deps: building into $prefix (log: $log)" >&2
exec 3>&2 2>"$log"
trap 'rc=$?; ((rc == 0)) || { tail -n 40 "$log" >&3; echo "windows-deps: failed ($rc), log: $log" >&3; }' EXIT

# Header-only libraries: the Debian headers serve the cross build as they are.
ln -s /usr/include/nlohmann "$prefix/include/nlohmann"
ln -s /usr/include/boost "$prefix/include/boost"
# With its CMake package, found in the prefix like any other's.
mkdir -p "$prefix/share/cmake"
ln -s /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json"

toolchain=$here/../cmake/mingw-w64-x86_64.cmake

build_gtest() {
  cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON \
    -DCMAKE_CROSSCOMPILING_EMULATOR= >&2
  cmake --build "$work/gtest" -j "$jobs" >&2
  cmake --install "$work/gtest" >&2
}

# fetch_source PKG: unpacks the newest version of Debian's source package PKG
# that the archive really serves (the security suite can list one whose files
# are missing) and sets $srcdir and $srcver.
fetch_source() {
  local v
  for v in $(srcversions "$1"); do
    rm -rf "$work/src-$1"
    mkdir -p "$work/src-$1"
    if (cd "$work/src-$1" && apt-get source -q "$1=$v") >&2; then
      srcver=$v
      srcdir=$(find "$work/src-$1" -mindepth 1 -maxdepth 1 -type d)
      echo "$1 $v" >>"$prefix/source-versions.txt"
      return 0
    fi
  done
  echo "windows-deps: cannot fetch any source version of $1" >&2
  return 1
}

# GoogleTest and curl need nothing built here: they build beside OpenSSL and
# then libtorrent, whose configure, archive and link steps leave cores idle.
# Each chain runs in a subshell of its own, so set -e stops it at its first
# failure; each part logs to a file of its own, added to the main log after.
part() { # NAME: sources windows-deps/NAME.sh
  # shellcheck source=/dev/null
  source "$here/windows-deps/$1.sh" >"$work/$1.log" 2>&1
}
(build_gtest >"$work/00-gtest.log" 2>&1; part 30-curl) &
side=$!
(part 10-openssl; part 20-libtorrent) &
main=$!
rc=0
wait "$main" || rc=$?
wait "$side" || rc=$((rc ? rc : $?))
cat "$work"/*.log >&2
if ((rc)); then
  for f in "$work"/*.log; do printf '== %s\n' "$(basename "$f")"; tail -n 15 "$f"; done >&3
  exit "$rc"
fi

rm -rf "$work"
touch "$prefix/.complete"
exec 2>&3
echo "$prefix"
