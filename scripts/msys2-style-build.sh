#!/usr/bin/env bash
# Configures and builds the whole tree for Windows the way an MSYS2 shell
# would find the dependencies: the cross build's prefix taken as the
# toolchain's own (its CMake packages and pkg-config files), with no
# ZP_WIN_DEPS and no other project-specific path.
#   scripts/msys2-style-build.sh [build folder]   (default build/msys2-style)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/msys2-style}
prefix=$(bash "$root/scripts/windows-deps.sh")
loader=$(bash "$root/scripts/webview2-loader.sh")
mkdir -p "$out"
# MSYS2's compiler searches its own prefix; here the prefix is a root of the
# cross toolchain's search instead.
cat >"$out/sysroot-toolchain.cmake" <<TOOLCHAIN
include("$root/cmake/mingw-w64-x86_64.cmake")
list(PREPEND CMAKE_FIND_ROOT_PATH "$prefix")
TOOLCHAIN
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
unset ZP_WIN_DEPS
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$out/sysroot-toolchain.cmake" -DZP_WEBVIEW2_LOADER_DLL="$loader"
cmake --build "$out"
