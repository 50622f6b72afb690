# libcurl for the downloads, static, from Debian's source package, with
# Windows' own TLS (Schannel) and only what an HTTP(S) client needs.
# Sourced by windows-deps.sh.
fetch_source curl
(
  cd "$srcdir"
  # An empty pkg-config path keeps the OpenSSL of this prefix out: Schannel
  # checks certificates against the Windows store, as the rest of the system does.
  PKG_CONFIG_LIBDIR="$work/no-pkgconfig" PKG_CONFIG_PATH= \
  CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib CFLAGS="-O2 -fno-ipa-ra" \
  ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
    --with-schannel --without-openssl --without-gnutls --without-wolfssl \
    --without-libpsl --without-brotli --without-zstd --without-zlib \
    --without-libidn2 --without-winidn --without-nghttp2 --without-librtmp \
    --without-libssh2 --without-ngtcp2 --without-nghttp3 --without-libgsasl \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
    --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-file --disable-ftp \
    --disable-manual --disable-docs --enable-ipv6
  make -j "$jobs" -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
)
grep -q 'CURL_STATICLIB' "$prefix/lib/pkgconfig/libcurl.pc"
