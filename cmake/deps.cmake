# Dependencies as imported targets, the same names natively and in the
# Windows cross build (whose prefix the Windows dependency script makes).
find_package(Threads REQUIRED)

if(CMAKE_CROSSCOMPILING)
  if(NOT ZP_WIN_DEPS)
    set(ZP_WIN_DEPS "$ENV{ZP_WIN_DEPS}")
  endif()
  if(NOT EXISTS "${ZP_WIN_DEPS}/include/nlohmann/json.hpp")
    message(FATAL_ERROR "ZP_WIN_DEPS must name the prefix made by scripts/windows-deps.sh")
  endif()
  list(PREPEND CMAKE_FIND_ROOT_PATH "${ZP_WIN_DEPS}")
  list(PREPEND CMAKE_PREFIX_PATH "${ZP_WIN_DEPS}")
  add_library(zp_headers INTERFACE)
  target_include_directories(zp_headers SYSTEM INTERFACE "${ZP_WIN_DEPS}/include")
  add_library(nlohmann_json::nlohmann_json ALIAS zp_headers)
  add_library(zp_boost INTERFACE)
  target_link_libraries(zp_boost INTERFACE zp_headers ws2_32 mswsock)
  # The BitTorrent engine, static, as the prefix's pkg-config file describes
  # it: its TORRENT_* definitions must be the library's own, or the ABI breaks.
  find_package(PkgConfig REQUIRED)
  set(ENV{PKG_CONFIG_LIBDIR} "${ZP_WIN_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  pkg_check_modules(LIBTORRENT REQUIRED IMPORTED_TARGET libtorrent-rasterbar>=2.0)
  # The file lists the static OpenSSL last; its own system libraries follow it.
  add_library(zp_torrent INTERFACE)
  target_link_libraries(zp_torrent INTERFACE PkgConfig::LIBTORRENT ws2_32 gdi32 crypt32 zp_boost)
  # The HTTP client of the downloads: static, Schannel for TLS.
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl>=7.88)
  add_library(zp_curl INTERFACE)
  target_link_libraries(zp_curl INTERFACE PkgConfig::CURL bcrypt advapi32 crypt32 ws2_32)
else()
  find_package(nlohmann_json 3 REQUIRED)
  find_package(Boost 1.74 REQUIRED)
  add_library(zp_boost INTERFACE)
  target_link_libraries(zp_boost INTERFACE Boost::headers)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBTORRENT REQUIRED IMPORTED_TARGET libtorrent-rasterbar>=2.0)
  # The BitTorrent engine for the streaming engine.
  add_library(zp_torrent INTERFACE)
  target_link_libraries(zp_torrent INTERFACE PkgConfig::LIBTORRENT zp_boost)
  # The HTTP client of the downloads.
  find_package(CURL 7.88 REQUIRED)
  add_library(zp_curl INTERFACE)
  target_link_libraries(zp_curl INTERFACE CURL::libcurl)
endif()
target_compile_definitions(zp_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ALL_NO_LIB)
