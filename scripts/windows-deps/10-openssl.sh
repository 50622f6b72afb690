# OpenSSL for libtorrent's TLS (https trackers, SSL torrents), built static
# from Debian's source package. Sourced by windows-deps.sh.
fetch_source openssl
(
  cd "$srcdir"
  # The prefix gives x86_64-w64-mingw32-gcc-posix, the compiler of the rest.
  CC=gcc-posix ./Configure mingw64 --cross-compile-prefix="$host-" \
    --prefix="$prefix" --libdir=lib no-shared no-module no-tests
  # The library looks for its configuration, engines and modules in folders
  # compiled in. Left to the prefix they would be this machine's path, which on
  # a Windows machine names a folder any user may create under C:\ (and so
  # plant a configuration or a DLL); use the usual admin-only folders instead.
  dirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
        ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3"
        MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules")
  make -j "$jobs" "${dirs[@]}" build_sw
  make "${dirs[@]}" install_sw
)
