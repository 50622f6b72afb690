#!/usr/bin/env bash
# Builds the Windows (MinGW-w64) dependencies into a prefix cached outside the
# repository and prints the prefix. The cache key covers this script, its parts
# and the versions of the packages it builds from, so any change rebuilds.
#   ZP_CACHE   cache root (default ~/.cache/zephlora)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${ZP_CACHE:-$HOME/.cache/zephlora}
host=x86_64-w64-mingw32
jobs=$(nproc)

pkgver() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none; }

key=$( {
  cat "$here/windows-deps.sh" "$here"/windows-deps/*.sh 2>/dev/null
  for p in g++-mingw-w64-x86-64-posix googletest libboost-dev nlohmann-json3-dev; do echo "$p $(pkgver "$p")"; done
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

# Header-only libraries: the Debian headers serve the cross build as they are.
ln -s /usr/include/nlohmann "$prefix/include/nlohmann"
ln -s /usr/include/boost "$prefix/include/boost"

toolchain=$here/../cmake/mingw-w64-x86_64.cmake

build_gtest() {
  cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON \
    -DCMAKE_CROSSCOMPILING_EMULATOR= >&2
  cmake --build "$work/gtest" -j "$jobs" >&2
  cmake --install "$work/gtest" >&2
}

build_gtest
for part in "$here"/windows-deps/*.sh; do
  [[ -e $part ]] || continue
  # shellcheck source=/dev/null
  source "$part"
done

rm -rf "$work"
touch "$prefix/.complete"
exec 2>&3
echo "$prefix"
