#!/usr/bin/env bash
# Prepares a Debian 12 machine for the Windows build: installs the mingw-w64 cross compiler
# and Wine from Debian's packages, and cross-builds the libraries Debian ships no mingw-w64
# build of (OpenSSL, curl, libarchive, googletest) from Debian's own source packages into a
# prefix outside the clone, together with the header-only libraries and pkg-config files
# that let the unchanged CMake project find them (cmake/mingw-w64.cmake reads the prefix).
#
# Run as root. Idempotent: a prefix is kept under a key made of the source versions, the
# toolchain's version and the recipe below, and reused while the key holds; a build that
# stopped half way resumes at the first library it had not finished.
#
#   QUILLNET_WIN_DEPS  cache folder (default /var/cache/quillnet-win-deps); the prefix in
#                      use is QUILLNET_WIN_DEPS/current
set -euo pipefail

# Bump when the way a library is configured or installed changes: the key then changes and
# everything is built again.
readonly RECIPE=1
readonly HOST=x86_64-w64-mingw32
readonly SOURCES=(openssl curl libarchive googletest cpp-httplib)
readonly PACKAGES=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev
  wine wine64 cmake ninja-build make perl pkg-config dpkg-dev xz-utils curl
  nlohmann-json3-dev libexpected-dev)
root=${QUILLNET_WIN_DEPS:-/var/cache/quillnet-win-deps}
jobs=$(nproc)

# ---- packages -------------------------------------------------------------------------

# shellcheck source=scripts/debian-sources.sh
. "$(dirname "$0")/debian-sources.sh" windows-deps
install_packages "${PACKAGES[@]}"
ensure_deb_src openssl

# ---- cache key --------------------------------------------------------------------------

make_key g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev nlohmann-json3-dev \
  libexpected-dev
lock_or_up_to_date

# ---- building ---------------------------------------------------------------------------

begin_build quillnet-win-deps

cc=$HOST-gcc-posix
cxx=$HOST-g++-posix
sysroot=/usr/$HOST
for t in "$cc" "$cxx" "$HOST-ar" "$HOST-ranlib" "$HOST-windres"; do
  command -v "$t" >/dev/null || die "$t not found"
done

# The libraries' own CMake builds: cross compiler, and only the prefix and mingw's own
# folder searched for dependencies.
cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER $HOST-windres)
set(CMAKE_FIND_ROOT_PATH $prefix $sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF)
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=

say "building into $prefix (logs: $logs)"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$prefix/share/cmake"

# zlib: Debian's mingw-w64 build. Only the static archive is copied into the prefix, so that
# nothing searching the prefix can pick the import library of zlib1.dll.
if ! done_mark zlib; then
  cp "$sysroot/include/zlib.h" "$sysroot/include/zconf.h" "$prefix/include/"
  cp "$sysroot/lib/libz.a" "$prefix/lib/"
  zver=$(sed -n 's/^Version: *//p' "$sysroot/lib/pkgconfig/zlib.pc")
  cat >"$prefix/lib/pkgconfig/zlib.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib compression library (static, from Debian's libz-mingw-w64-dev)
Version: $zver
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
  mark_done zlib
fi

# Header-only libraries: the same Debian packages the Linux build uses, copied so that the
# cross build never adds the host's /usr/include to its search path.
if ! done_mark headers; then
  cp -r /usr/include/nlohmann /usr/include/tl "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json /usr/share/cmake/tl-expected "$prefix/share/cmake/"
  mark_done headers
fi

if ! done_mark openssl; then
  src=$(fetch openssl)
  # Static only, without loadable modules, engines, the legacy provider or the automatic
  # reading of openssl.cnf: nothing is looked up on disk at run time. Configure takes a
  # folder that is not absolute here as relative to the prefix, so the compiled-in one ends
  # as "<prefix>/C:/Program Files/Common Files/SSL": with "C:" in its middle it names no
  # folder on Windows, so nothing can be planted where OpenSSL would look.
  (cd "$src" && run openssl env CC=gcc-posix CXX=g++-posix ./Configure mingw64 \
    --cross-compile-prefix="$HOST-" --prefix="$prefix" --libdir=lib \
    --openssldir="C:/Program Files/Common Files/SSL" \
    no-shared no-module no-engine no-legacy no-autoload-config no-tests)
  run openssl make -C "$src" -j"$jobs" build_libs
  run openssl make -C "$src" install_dev
  rmdir "$prefix/bin" 2>/dev/null || true
  rm -rf "$src"
  mark_done openssl
fi

if ! done_mark curl; then
  src=$(fetch curl)
  # HTTP and HTTPS over OpenSSL and nothing else. No CA bundle is compiled in: Windows keeps
  # its roots in the system store, which the program asks libcurl to import.
  run curl cmake -S "$src" -B "$work/build-curl" "${cmake_common[@]}" \
    -DBUILD_CURL_EXE=OFF -DHTTP_ONLY=ON -DCURL_ENABLE_SSL=ON -DCURL_USE_OPENSSL=ON \
    -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF -DOPENSSL_ROOT_DIR="$prefix" \
    -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_ZLIB=OFF -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_DISABLE_LDAP=ON \
    -DCURL_DISABLE_LDAPS=ON -DUSE_WIN32_LDAP=OFF -DENABLE_MANUAL=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DPICKY_COMPILER=OFF
  run curl cmake --build "$work/build-curl" -j"$jobs"
  # (Its install rule for the library comes with the CMake package files, which go again
  # below: the project finds libcurl through pkg-config.)
  run curl cmake --install "$work/build-curl"
  [ -e "$prefix/lib/libcurl.a" ] || die "curl: libcurl.a was not installed"
  cver=$(sed -n 's/^#define[[:space:]]*LIBCURL_VERSION "\(.*\)"/\1/p' \
    "$prefix/include/curl/curlver.h")
  # curl's own file leaves CURL_STATICLIB out of Cflags and names libraries by full path.
  cat >"$prefix/lib/pkgconfig/libcurl.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
supported_protocols="HTTP HTTPS"

Name: libcurl
Description: Library to transfer files with HTTP and HTTPS (static, OpenSSL)
Version: $cver
Requires.private: libssl libcrypto
Libs: -L\${libdir} -lcurl
Libs.private: -lbcrypt -ladvapi32 -lcrypt32 -lws2_32
Cflags: -I\${includedir} -DCURL_STATICLIB
EOF
  rm -rf "$src" "$work/build-curl" "$prefix/lib/cmake/CURL" "$prefix/bin"
  mark_done curl
fi

if ! done_mark libarchive; then
  src=$(fetch libarchive)
  # Its zlib calling-convention probe runs a program, and CMake 3.25.1 crashes in try_run
  # when cross-compiling without an emulator. The probe failing is the right answer: on
  # x86-64 there is one calling convention, and Debian's zlib is built without ZLIB_WINAPI.
  run libarchive cmake -S "$src" -B "$work/build-libarchive" "${cmake_common[@]}" \
    -DCMAKE_CROSSCOMPILING_EMULATOR=/bin/false \
    -DENABLE_ZLIB=ON -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" \
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF \
    -DENABLE_LIBGCC=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF \
    -DPOSIX_REGEX_LIB=NONE
  # Its install rule wants the DLL as well; only the static library is needed.
  run libarchive cmake --build "$work/build-libarchive" -j"$jobs" --target archive_static
  lib=$(find "$work/build-libarchive/libarchive" -name 'libarchive*.a' ! -name '*.dll.a' | head -n 1)
  [ -n "$lib" ] || die "libarchive: static library not built"
  cp "$lib" "$prefix/lib/libarchive.a"
  cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$prefix/include/"
  aver=$(sed -n 's/^#define[[:space:]]*ARCHIVE_VERSION_ONLY_STRING "\(.*\)"/\1/p' \
    "$src/libarchive/archive.h")
  cat >"$prefix/lib/pkgconfig/libarchive.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libarchive
Description: library that can create and read several streaming archive formats (static, zlib)
Version: $aver
Requires.private: zlib
Libs: -L\${libdir} -larchive
Cflags: -I\${includedir} -DLIBARCHIVE_STATIC
EOF
  rm -rf "$src" "$work/build-libarchive"
  mark_done libarchive
fi

if ! done_mark googletest; then
  src=$(fetch googletest)
  # Windows' own threading primitives: a winpthreads build would compile the library with
  # GTEST_HAS_PTHREAD and the tests without it, two layouts of the same classes.
  run googletest cmake -S "$src" -B "$work/build-googletest" "${cmake_common[@]}" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON
  run googletest cmake --build "$work/build-googletest" -j"$jobs"
  run googletest cmake --install "$work/build-googletest"
  rm -rf "$src" "$work/build-googletest"
  mark_done googletest
fi

if ! done_mark cpp-httplib; then
  src=$(fetch cpp-httplib)
  # The whole single-header library: Debian's installed httplib.h only declares what its
  # Linux shared library defines.
  grep -q 'class Server' "$src/httplib.h" && [ "$(wc -l <"$src/httplib.h")" -gt 5000 ] ||
    die "cpp-httplib: $src/httplib.h is not the full header"
  cp "$src/httplib.h" "$prefix/include/httplib.h"
  hver=$(sed -n 's/^#define[[:space:]]*CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$src/httplib.h")
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: ${hver:-0}
Requires.private: libssl libcrypto zlib
Libs: -lcrypt32 -lws2_32
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT
EOF
  rm -rf "$src"
  mark_done cpp-httplib
fi

# ---- check ------------------------------------------------------------------------------

# A program using curl, OpenSSL and libarchive links from the pkg-config files alone and
# needs no DLL beyond the system's.
cat >"$work/check.c" <<'EOF'
#include <archive.h>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <stdio.h>
int main(void) {
  printf("%s | %s | %s\n", curl_version(), archive_version_string(),
         OpenSSL_version(OPENSSL_VERSION));
  return 0;
}
EOF
# shellcheck disable=SC2046
run check "$cc" -o "$work/check.exe" "$work/check.c" -static \
  $(pkg-config --static --cflags --libs libcurl libarchive)
dlls=$("$HOST-objdump" -p "$work/check.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
for d in $dlls; do
  case $d in
    kernel32.dll | advapi32.dll | crypt32.dll | ws2_32.dll | bcrypt.dll | user32.dll | \
      msvcrt.dll | gdi32.dll | shell32.dll | api-ms-win-*) ;;
    *) die "check program imports $d" ;;
  esac
done

finish_build
say "done: $prefix"
cat "$prefix"/.version-* | sed 's/^/  /' >&2
