#!/usr/bin/env bash
# Builds the Windows tree and the release build, dependencies first. Once the
# tree is built, writes what its suites need to $1.tree, and once the release
# build is done, what the shipped program's and the installers' suites need
# to $1.release (both lines of a shell script). scripts/test.sh runs it beside
# the native suites and starts the Windows suites as soon as the tree is there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
env_file=$1

step() { printf '\n== %s\n' "$*"; }

step "windows dependencies"
ZP_WIN_DEPS=$(bash scripts/windows-deps.sh)
export ZP_WIN_DEPS

step "windows build"
ZP_WEBVIEW2_LOADER_DLL=$(bash scripts/webview2-loader.sh)
export ZP_WEBVIEW2_LOADER_DLL
cmake --preset windows >/dev/null
cmake --build --preset windows
{
  printf 'export ZP_WIN_DEPS=%q\n' "$ZP_WIN_DEPS"
  printf 'export ZP_WEBVIEW2_LOADER_DLL=%q\n' "$ZP_WEBVIEW2_LOADER_DLL"
} >"$env_file.tree.tmp"
mv "$env_file.tree.tmp" "$env_file.tree"

step "windows release build"
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release
release_exe=$root/build/windows-release/src/app/zephlora.exe
echo "release zephlora.exe: $(stat -c %s "$release_exe") bytes"
for f in "$root"/build/windows-release/dist/*; do echo "release $(basename "$f"): $(stat -c %s "$f") bytes"; done

{
  printf 'export ZP_PRODUCT_EXE=%q\n' "$release_exe"
  printf 'export ZP_RELEASE_DIST=%q\n' "$root/build/windows-release/dist"
} >"$env_file.release"
