#!/usr/bin/env bash
# The Debian package as a user gets it: lintian finds no error, it depends
# on Chromium and on the package of every library the program links, it
# holds the program, its menu entry, icon, manual page and the page API's
# declarations, and the program unpacked from it (dpkg-deb -x) runs the demo
# headless to the end.
#   deb_test.sh PACKAGE SEEDER
set -uo pipefail
deb=$1 seeder=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

echo "== lintian"
# lintian says so when it runs as root; that line is not about the package.
lintian --fail-on error --display-level '>=warning' "$deb" 2>&1 | grep -v 'root privileges' | tee "$work/lintian.txt"
rc=${PIPESTATUS[0]}
((rc == 0)) || fail "lintian exited $rc"
grep -q '^E:' "$work/lintian.txt" && fail "lintian reports errors"

echo "== dependencies"
dpkg-deb -x "$deb" "$work/root"
program=$work/root/usr/bin/zephlora
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=" $(sed -E 's/\([^)]*\)//g; s/[,|]/ /g' <<<"$depends") "
[[ $names == *" chromium "* ]] || fail "no dependency on chromium"
# Each library the program links comes from a package it depends on.
for lib in $(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }'); do
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ { print $NF; exit }')
  [[ -n $path ]] || { fail "$lib is not found on this machine"; continue; }
  pkg=$(dpkg -S "$(realpath "$path")" 2>/dev/null | head -n 1 | cut -d: -f1)
  [[ -n $pkg ]] || pkg=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
  [[ -n $pkg ]] || { fail "no package owns $path"; continue; }
  [[ $names == *" $pkg "* ]] || fail "$lib comes from $pkg, which is not a dependency"
done

echo "== files"
[[ -x $program ]] || fail "no executable /usr/bin/zephlora"
readelf -S "$program" | grep -q '\.symtab' && fail "/usr/bin/zephlora is not stripped"
desktop=$work/root/usr/share/applications/zephlora.desktop
desktop-file-validate "$desktop" || fail "the desktop entry does not validate"
grep -qx 'Exec=zephlora' "$desktop" || fail "the desktop entry does not start zephlora"
icon=$(sed -n 's/^Icon=//p' "$desktop")
for n in 16 32 48 256; do
  png=$work/root/usr/share/icons/hicolor/${n}x${n}/apps/$icon.png
  [[ $(file -b "$png" 2>/dev/null) == "PNG image data, $n x $n,"* ]] || fail "no ${n}x${n} icon named $icon"
done
[[ -s $work/root/usr/share/man/man1/zephlora.1.gz ]] || fail "no manual page"
cmp -s "$work/root/usr/share/doc/zephlora/ZPDesktop.d.ts" "$root/src/desktop/ZPDesktop.d.ts" ||
  fail "the package does not carry this tree's ZPDesktop.d.ts"

echo "== the unpacked program runs the demo"
ZP_DEMO_DIR=$work/demo bash "$root/demo/run-demo.sh" --check "$program" "$seeder" || fail "the demo check failed"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "PASS: $(basename "$deb") ($(stat -c %s "$deb") bytes)"
