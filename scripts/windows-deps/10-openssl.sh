# OpenSSL for libtorrent's TLS (https trackers, SSL torrents), built static
# from Debian's source package. Sourced by windows-deps.sh.
fetch_source openssl
(
  cd "$srcdir"
  # The prefix gives x86_64-w64-mingw32-gcc-posix, the compiler of the rest.
  CC=gcc-posix ./Configure mingw64 --cross-compile-prefix="$host-" \
    --prefix="$prefix" --libdir=lib no-shared no-module no-tests
  make -j "$jobs" build_sw
  make install_sw
)
