# Dependencies as imported targets, found the same way on every platform:
# their CMake packages and pkg-config files. On Windows a prefix of Windows
# libraries given by the builder (ZP_WIN_DEPS: the cross build's, made by
# scripts/windows-deps.sh) is searched first, as if it were the toolchain's
# own; without one the toolchain's prefix is (MSYS2's, for instance).
find_package(Threads REQUIRED)

if(WIN32)
  if(NOT ZP_WIN_DEPS)
    set(ZP_WIN_DEPS "$ENV{ZP_WIN_DEPS}")
  endif()
  if(ZP_WIN_DEPS)
    if(NOT EXISTS "${ZP_WIN_DEPS}/lib/pkgconfig")
      message(FATAL_ERROR "ZP_WIN_DEPS must name the prefix made by scripts/windows-deps.sh")
    endif()
    list(PREPEND CMAKE_FIND_ROOT_PATH "${ZP_WIN_DEPS}")
    list(PREPEND CMAKE_PREFIX_PATH "${ZP_WIN_DEPS}")
    set(ENV{PKG_CONFIG_LIBDIR} "${ZP_WIN_DEPS}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
  endif()
endif()

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/delayload.cmake)
endif()

find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
add_library(zp_boost INTERFACE)
target_link_libraries(zp_boost INTERFACE Boost::headers)
if(WIN32)
  target_link_libraries(zp_boost INTERFACE ws2_32)
endif()
target_compile_definitions(zp_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ALL_NO_LIB)

find_package(PkgConfig REQUIRED)
# The BitTorrent engine, as its pkg-config file describes it: its TORRENT_*
# definitions must be the library's own, or the ABI breaks. A static build
# lists OpenSSL last; the system libraries follow it.
pkg_check_modules(LIBTORRENT REQUIRED IMPORTED_TARGET libtorrent-rasterbar>=2.0)
add_library(zp_torrent INTERFACE)
target_link_libraries(zp_torrent INTERFACE PkgConfig::LIBTORRENT zp_boost)
if(WIN32)
  zp_delay_load_imports(PkgConfig::LIBTORRENT)
  target_link_libraries(zp_torrent INTERFACE ws2_32 gdi32)
endif()

# The HTTP client of the downloads (on Windows with Schannel for TLS).
if(WIN32)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl>=7.88)
  add_library(zp_curl INTERFACE)
  zp_delay_load_imports(PkgConfig::CURL)
  target_link_libraries(zp_curl INTERFACE PkgConfig::CURL advapi32 ws2_32)
else()
  find_package(CURL 7.88 REQUIRED)
  add_library(zp_curl INTERFACE)
  target_link_libraries(zp_curl INTERFACE CURL::libcurl)
endif()
