#!/usr/bin/env bash
# Builds static libcurl and libarchive for the Linux program from Debian's own source
# packages, into a prefix outside the clone that CMake picks up (cmake/linux_deps.cmake).
#
# Debian's shared libcurl and libarchive bring about 35 further shared objects (RTMP, LDAP,
# Kerberos, SSH, IDN, PSL, HTTP/2, brotli; libxml2 with ICU, lzma, bz2, lz4, zstd, acl,
# nettle), and mapping them is most of the program's start. The program needs neither
# their protocols nor their formats: curl here speaks HTTP and HTTPS over OpenSSL, and
# libarchive reads and writes zip and tar.gz with zlib. OpenSSL and zlib stay Debian's
# shared libraries, so their security updates reach the program without a rebuild.
#
# Run as root. Idempotent: a prefix is kept under a key made of the source versions, the
# compiler's and the linked libraries' versions and the recipe below, and reused while the
# key holds; a build that stopped half way resumes at the first library it had not finished.
#
#   QUILLNET_LINUX_DEPS  cache folder (default /var/cache/quillnet-linux-deps); the prefix in
#                        use is QUILLNET_LINUX_DEPS/current
set -euo pipefail

# Bump when the way a library is configured or installed changes: the key then changes and
# everything is built again.
readonly RECIPE=1
readonly SOURCES=(curl libarchive)
readonly PACKAGES=(build-essential cmake ninja-build pkg-config dpkg-dev libssl-dev zlib1g-dev)
root=${QUILLNET_LINUX_DEPS:-/var/cache/quillnet-linux-deps}
jobs=$(nproc)

# ---- packages -------------------------------------------------------------------------

# shellcheck source=scripts/debian-sources.sh
. "$(dirname "$0")/debian-sources.sh" linux-deps
install_packages "${PACKAGES[@]}"
ensure_deb_src curl

# ---- cache key --------------------------------------------------------------------------

# The libraries are compiled against these headers and linked into programs built by this
# compiler.
make_key gcc libssl-dev zlib1g-dev
lock_or_up_to_date

# ---- building ---------------------------------------------------------------------------

started=$SECONDS
begin_build quillnet-linux-deps

# Position-independent code, since Debian's compiler makes position-independent programs;
# the sanitizer and fuzzing builds (clang included) link these same archives.
cmake_common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="$prefix"
  -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF)

say "building into $prefix (logs: $logs)"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"

if ! done_mark curl; then
  src=$(fetch curl)
  # HTTP and HTTPS over OpenSSL, with proxies (HTTP and SOCKS, from the options or the
  # environment), the threaded resolver (time-outs that hold without signals) and the CA
  # bundle and folder Debian's own libcurl trusts. Nothing else: no other protocol, no
  # compression, no HTTP/2, IDN, PSL, Kerberos or SSH.
  run curl cmake -S "$src" -B "$work/build-curl" "${cmake_common[@]}" \
    -DBUILD_CURL_EXE=OFF -DHTTP_ONLY=ON -DCURL_ENABLE_SSL=ON -DCURL_USE_OPENSSL=ON \
    -DENABLE_THREADED_RESOLVER=ON -DENABLE_ARES=OFF \
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs \
    -DCURL_CA_FALLBACK=OFF -DCURL_ZLIB=OFF -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF \
    -DUSE_MSH3=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DUSE_LIBRTMP=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF
  run curl cmake --build "$work/build-curl" -j"$jobs"
  run curl cmake --install "$work/build-curl"
  [ -e "$prefix/lib/libcurl.a" ] || die "curl: libcurl.a was not installed"
  cver=$(sed -n 's/^#define[[:space:]]*LIBCURL_VERSION "\(.*\)"/\1/p' \
    "$prefix/include/curl/curlver.h")
  # The project's link takes Libs only, so OpenSSL comes in through Requires. The prefix
  # named is the link "current": a build tree configured once follows a new key's libraries.
  cat >"$prefix/lib/pkgconfig/libcurl.pc" <<EOF
prefix=$root/current
libdir=\${prefix}/lib
includedir=\${prefix}/include
supported_protocols="HTTP HTTPS"

Name: libcurl
Description: Library to transfer files with HTTP and HTTPS (static, OpenSSL)
Version: $cver
Requires: libssl libcrypto
Libs: -L\${libdir} -lcurl -pthread
Cflags: -I\${includedir}
EOF
  rm -rf "$src" "$work/build-curl" "${prefix:?}/lib/cmake" "$prefix/bin" "$prefix/share"
  mark_done curl
fi

if ! done_mark libarchive; then
  src=$(fetch libarchive)
  # zlib only (zip's deflate and gzip), and iconv for zip's names in legacy code pages,
  # which glibc holds itself.
  run libarchive cmake -S "$src" -B "$work/build-libarchive" "${cmake_common[@]}" \
    -DENABLE_ZLIB=ON -DENABLE_ICONV=ON \
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF \
    -DENABLE_LIBGCC=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF \
    -DPOSIX_REGEX_LIB=NONE
  run libarchive cmake --build "$work/build-libarchive" -j"$jobs" --target archive_static
  lib=$(find "$work/build-libarchive/libarchive" -name 'libarchive*.a' | head -n 1)
  [ -n "$lib" ] || die "libarchive: static library not built"
  cp "$lib" "$prefix/lib/libarchive.a"
  cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$prefix/include/"
  aver=$(sed -n 's/^#define[[:space:]]*ARCHIVE_VERSION_ONLY_STRING "\(.*\)"/\1/p' \
    "$src/libarchive/archive.h")
  cat >"$prefix/lib/pkgconfig/libarchive.pc" <<EOF
prefix=$root/current
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libarchive
Description: library that can create and read several streaming archive formats (static, zlib)
Version: $aver
Requires: zlib
Libs: -L\${libdir} -larchive
Cflags: -I\${includedir}
EOF
  rm -rf "$src" "$work/build-libarchive"
  mark_done libarchive
fi

# ---- check ------------------------------------------------------------------------------

# A program using both links from the pkg-config files alone, speaks only HTTP and HTTPS,
# and needs no shared object beyond libc, OpenSSL and zlib.
cat >"$work/check.c" <<'EOF'
#include <archive.h>
#include <curl/curl.h>
#include <stdio.h>
int main(void) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  printf("%s | %s | %s\n", curl_version(), archive_version_string(),
         info->cainfo ? info->cainfo : "(no CA bundle)");
  for (const char* const* p = info->protocols; *p; ++p) printf("%s\n", *p);
  return 0;
}
EOF
# shellcheck disable=SC2046
run check gcc -o "$work/check" "$work/check.c" \
  $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --define-variable=prefix="$prefix" \
    --cflags --libs libcurl libarchive)
"$work/check" >"$work/check.out" || die "check program failed"
protocols=$(tail -n +2 "$work/check.out" | sort | tr '\n' ' ')
[ "$protocols" = "http https " ] || die "curl speaks $protocols"
grep -q 'OpenSSL' "$work/check.out" || die "curl is not on OpenSSL: $(head -n 1 "$work/check.out")"
for lib in $(ldd "$work/check" | awk '{print $1}'); do
  case ${lib##*/} in
    linux-vdso.so.* | ld-linux-*.so.* | libc.so.* | libssl.so.* | libcrypto.so.* | libz.so.*) ;;
    *) die "check program loads $lib" ;;
  esac
done

finish_build
say "done in $((SECONDS - started)) s: $prefix"
head -n 1 "$work/check.out" | sed 's/^/  /' >&2
