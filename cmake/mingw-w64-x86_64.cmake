# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZP_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZP_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZP_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZP_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZP_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# CTest runs Windows executables under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
# Everything is linked statically, so the linker keeps one copy of each inline
# or template function out of objects built with different options (our -O2,
# a library's -O3). With IPA register allocation a caller trusts the registers
# its own copy of the callee leaves alone, which the kept copy may clobber.
set(CMAKE_C_FLAGS_INIT "-fno-ipa-ra")
set(CMAKE_CXX_FLAGS_INIT "-fno-ipa-ra")
