# Cross-build for 64-bit Windows with Debian's mingw-w64 (POSIX threads flavour), against
# the libraries scripts/windows-deps.sh builds into QUILLNET_WIN_DEPS/current
# (default /var/cache/quillnet-win-deps/current). Used by the "windows" preset.
#
# Everything is linked statically, the compiler's runtime included (libgcc, libstdc++,
# winpthread), so the executables need no DLL beyond Windows' own. Test programs run under
# Wine, in a Wine prefix of the build tree's own.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_quillnet_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_quillnet_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_quillnet_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_quillnet_host}-windres)

if(NOT QUILLNET_WIN_PREFIX)
  if(DEFINED ENV{QUILLNET_WIN_DEPS} AND NOT "$ENV{QUILLNET_WIN_DEPS}" STREQUAL "")
    set(QUILLNET_WIN_PREFIX "$ENV{QUILLNET_WIN_DEPS}/current")
  else()
    set(QUILLNET_WIN_PREFIX /var/cache/quillnet-win-deps/current)
  endif()
endif()
set(QUILLNET_WIN_PREFIX "${QUILLNET_WIN_PREFIX}" CACHE PATH
    "Prefix of the cross-built libraries (made by scripts/windows-deps.sh)")
if(NOT EXISTS "${QUILLNET_WIN_PREFIX}/.complete")
  message(FATAL_ERROR "No cross-built libraries in ${QUILLNET_WIN_PREFIX}: run "
                      "scripts/windows-deps.sh (as root) first, or set QUILLNET_WIN_DEPS.")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLNET_WIN_PREFIX)

# Libraries, headers and packages come from the prefix only; mingw's own folder is still
# searched for Windows' import libraries. The prefix holds zlib's static archive and no
# import library, so no search can land on zlib1.dll.
set(CMAKE_FIND_ROOT_PATH "${QUILLNET_WIN_PREFIX}" /usr/${_quillnet_host})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR "${QUILLNET_WIN_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# pkg-config reads the prefix's files only, and with --static, since every library there
# is a static archive whose own dependencies must be linked too.
set(ENV{PKG_CONFIG_LIBDIR} "${QUILLNET_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static CACHE STRING "Arguments to supply to pkg-config")

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# Programs built here run under Wine: tests through CTest, and the gtest programs' test
# lists are read when CTest starts (see the preset), once the Wine prefix is up. The output
# passes through a file (wine-run.sh says why).
find_program(QUILLNET_WINE wine)
if(QUILLNET_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh /usr/bin/env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
      WINEDEBUG=-all ${QUILLNET_WINE})
endif()
