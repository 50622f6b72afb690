# OpenSSL for libtorrent's TLS (https trackers, SSL torrents), built static
# from Debian's source package. Sourced by windows-deps.sh.
fetch_source openssl
(
  cd "$srcdir"
  # Only the libraries, and only what TLS for trackers and peers needs: no
  # command-line tool, no engines or legacy provider, none of the ciphers and
  # formats no TLS peer of ours negotiates. Most of the build time goes here.
  off=(no-shared no-module no-tests no-legacy no-engine no-dso no-comp
       no-ssl3 no-dtls no-srp no-srtp no-ct no-cms no-ts no-ocsp no-gost no-ec2m
       no-idea no-camellia no-seed no-md4 no-mdc2 no-rc2 no-rc4 no-rc5 no-whirlpool
       no-sm2 no-sm3 no-sm4 no-aria no-bf no-cast no-scrypt no-siphash no-ui-console
       no-dsa no-des no-ocb no-rmd160 no-blake2 no-cmac no-siv no-cmp no-psk
       no-nextprotoneg no-rfc3779 no-async no-multiblock no-autoload-config)
  # The prefix gives x86_64-w64-mingw32-gcc-posix, the compiler of the rest.
  # -O2 as the rest of the program: the hashing and ciphers that matter are
  # assembly, and -O3 only makes the C parts slower to build.
  CC=gcc-posix CFLAGS="-O2 -fno-ipa-ra" ./Configure mingw64 --cross-compile-prefix="$host-" \
    --prefix="$prefix" --libdir=lib "${off[@]}"
  # The library looks for its configuration, engines and modules in folders
  # compiled in. Left to the prefix they would be this machine's path, which on
  # a Windows machine names a folder any user may create under C:\ (and so
  # plant a configuration or a DLL); use the usual admin-only folders instead.
  dirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
        ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3"
        MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules")
  make -j "$jobs" "${dirs[@]}" build_libs
  make "${dirs[@]}" install_dev
)
