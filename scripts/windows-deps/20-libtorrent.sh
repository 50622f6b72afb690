# libtorrent-rasterbar, static, from Debian's source package, against Debian's
# Boost headers and the OpenSSL built before it. Sourced by windows-deps.sh.
fetch_source libtorrent-rasterbar
# Build for the Windows version the application targets, so the Asio and
# libtorrent headers see the same _WIN32_WINNT in the library and in its users.
sed -i 's/-D_WIN32_WINNT=0x0600/-D_WIN32_WINNT=0x0A00/' "$srcdir/CMakeLists.txt"
grep -q -- '-D_WIN32_WINNT=0x0A00' "$srcdir/CMakeLists.txt"
cmake -S "$srcdir" -B "$work/libtorrent" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_CROSSCOMPILING_EMULATOR= \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -Dpython-bindings=OFF -Dbuild_examples=OFF \
  -Dbuild_tests=OFF -Dbuild_tools=OFF -Dencryption=ON \
  -DBoost_NO_BOOST_CMAKE=ON -DBoost_INCLUDE_DIR="$prefix/include" \
  -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_INCLUDE_DIR="$prefix/include" \
  -DSSL_EAY="$prefix/lib/libssl.a" -DLIB_EAY="$prefix/lib/libcrypto.a"
# Without OpenSSL libtorrent quietly builds without TLS: stop here instead.
grep -q 'TORRENT_USE_OPENSSL' "$work/libtorrent/build.ninja"
cmake --build "$work/libtorrent" -j "$jobs"
cmake --install "$work/libtorrent"
