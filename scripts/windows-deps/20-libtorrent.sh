# libtorrent-rasterbar, static, from Debian's source package, against Debian's
# Boost headers and the OpenSSL built before it. Sourced by windows-deps.sh.
# Only what the engine uses: no peer logging, I2P, mutable torrents or
# deprecated API, built -O2 as the program is.
# Built in unity batches: each file otherwise parses the same Boost.Asio
# headers again, which is most of its compile time. Files that open a
# namespace for the rest of the file or define lower-case macros (one of
# them changes what MinGW's headers declare) would leak them into the next
# file of their batch, and the ed25519 files share helper names: those build
# on their own.
fetch_source libtorrent-rasterbar
# Build for the Windows version the application targets, so the Asio and
# libtorrent headers see the same _WIN32_WINNT in the library and in its users.
sed -i 's/-D_WIN32_WINNT=0x0600/-D_WIN32_WINNT=0x0A00/' "$srcdir/CMakeLists.txt"
grep -q -- '-D_WIN32_WINNT=0x0A00' "$srcdir/CMakeLists.txt"
(cd "$srcdir" && { grep -l -E '^(using namespace|# *define [a-z_])' src/*.cpp src/*/*.cpp || true; ls src/ed25519/*.cpp; }) |
  sort -u | sed 's/.*/set_source_files_properties(& PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)/' >>"$srcdir/CMakeLists.txt"
cmake -S "$srcdir" -B "$work/libtorrent" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_CROSSCOMPILING_EMULATOR= \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -Dpython-bindings=OFF -Dbuild_examples=OFF \
  -Dbuild_tests=OFF -Dbuild_tools=OFF -Dencryption=ON \
  -Dlogging=OFF -Di2p=OFF -Dmutable-torrents=OFF -Ddeprecated-functions=OFF \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 \
  -DBoost_NO_BOOST_CMAKE=ON -DBoost_INCLUDE_DIR="$prefix/include" \
  -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_INCLUDE_DIR="$prefix/include" \
  -DSSL_EAY="$prefix/lib/libssl.a" -DLIB_EAY="$prefix/lib/libcrypto.a"
# Without OpenSSL libtorrent quietly builds without TLS: stop here instead.
grep -q 'TORRENT_USE_OPENSSL' "$work/libtorrent/build.ninja"
cmake --build "$work/libtorrent" -j "$jobs"
cmake --install "$work/libtorrent"
