#!/usr/bin/env bash
# Makes the Debian package of the Linux program.
#   build-deb.sh PROGRAM VERSION OUT.deb SOURCE_DIR
# PROGRAM is stripped into the package; its library dependencies come from
# dpkg-shlibdeps. The same inputs give the same package (SOURCE_DATE_EPOCH,
# else the newest commit's time).
set -euo pipefail
program=$1 version=$2 out=$3 src=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH
arch=$(dpkg --print-architecture)
root=$work/root
doc=$root/usr/share/doc/zephlora
install -d -m 755 "$root/usr/bin" "$root/usr/share/applications" "$root/usr/share/man/man1" "$doc"

install -m 755 "$program" "$root/usr/bin/zephlora"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/zephlora"
install -m 644 "$here/zephlora.desktop" "$root/usr/share/applications/zephlora.desktop"
sed "s/@VERSION@/$version/g" "$here/zephlora.1" | gzip -9n >"$root/usr/share/man/man1/zephlora.1.gz"
install -m 644 "$here/copyright" "$doc/copyright"
sed -e "s/@VERSION@/$version/g" -e "s/Thu, 01 Jan 1970 00:00:00 +0000/$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")/" \
  "$here/changelog" | gzip -9n >"$doc/changelog.gz"
# The page API for the web application's developers.
install -m 644 "$src/src/desktop/ZPDesktop.d.ts" "$doc/ZPDesktop.d.ts"
python3 "$src/src/app/windows/icon.py" "$work/zephlora.ico" "$work/icons"
for png in "$work"/icons/icon-*.png; do
  n=$(basename "$png" .png)
  n=${n#icon-}
  install -d -m 755 "$root/usr/share/icons/hicolor/${n}x${n}/apps"
  install -m 644 "$png" "$root/usr/share/icons/hicolor/${n}x${n}/apps/zephlora.png"
done
chmod 644 "$root/usr/share/man/man1/zephlora.1.gz" "$doc/changelog.gz"

# dpkg-shlibdeps reads the package's names from a control file of a source tree.
mkdir -p "$work/src/debian"
printf 'Source: zephlora\n\nPackage: zephlora\nArchitecture: any\n' >"$work/src/debian/control"
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O "$root/usr/bin/zephlora" 2>"$work/shlibdeps.err" | sed -n 's/^shlibs:Depends=//p')
# Its one warning (the program is not under debian/) says nothing here.
grep -v "should already be installed" "$work/shlibdeps.err" >&2 || true
size=$(du -sk --apparent-size "$root" | cut -f1)
install -d -m 755 "$root/DEBIAN"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@SHLIBS@/$shlibs/" \
  "$here/control.in" >"$root/DEBIAN/control"
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

dpkg-deb --root-owner-group -Zxz --build "$root" "$out.tmp" >/dev/null
mv "$out.tmp" "$out"
