#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Quick when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64 xvfb xauth imagemagick xdotool
  libboost-dev libboost-system-dev libtorrent-rasterbar-dev libssl-dev
  libcurl4-openssl-dev curl nlohmann-json3-dev libgtest-dev googletest
  opentracker transmission-cli aria2
  dpkg-dev nodejs npm
  python3 unicode-data
  clang-14 libclang-rt-14-dev clang-format-14
  ccache
  chromium fonts-liberation ffmpeg openssl
  nsis wixl msitools osslsigncode zip unzip lintian desktop-file-utils file
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node may come from elsewhere than Debian; a working node and npm are enough.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

sudo=""
[[ $(id -u) == 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=0

# The Windows dependencies are built from Debian's source packages: mirror the
# distribution's deb entries as deb-src ones (deb822 and one-line formats).
srcdir=/etc/apt/sources.list.d
if ! grep -Eqs '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list "$srcdir"/*.list "$srcdir"/*.sources; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  for f in "$srcdir"/*.sources; do
    [[ -f $f ]] || continue
    awk -v RS= -v ORS='\n\n' -v c="$codename" \
      '/(^|\n)Types:[^\n]*deb/ && $0 ~ "\nSuites:[^\n]*" c { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
  done >/tmp/zephlora-src.sources.$$
  sed -En "s/^deb([[:space:]].*[[:space:]]$codename)/deb-src\1/p" /etc/apt/sources.list 2>/dev/null >/tmp/zephlora-src.list.$$ || true
  for ext in sources list; do
    if [[ -s /tmp/zephlora-src.$ext.$$ ]]; then
      echo "setup: adding deb-src entries ($srcdir/zephlora-src.$ext)"
      $sudo install -m 644 /tmp/zephlora-src.$ext.$$ "$srcdir/zephlora-src.$ext"
      updated=2
    fi
    rm -f /tmp/zephlora-src.$ext.$$
  done
  if ((updated)); then
    $sudo apt-get update -qq
  fi
fi
# Entries present but never fetched (e.g. a machine laid from an image).
if ((!updated)) && ! compgen -G '/var/lib/apt/lists/*_Sources*' >/dev/null; then
  $sudo apt-get update -qq
  updated=1
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  ((updated)) || $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
