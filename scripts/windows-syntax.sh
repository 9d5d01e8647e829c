#!/usr/bin/env bash
# Compiles every source the Windows build compiles, syntax only, with Debian's mingw-w64
# cross compiler, so that the Windows code paths keep compiling while nothing here links
# or runs them. Usage: scripts/windows-syntax.sh BUILD_DIR (a configured tree, for its
# generated headers).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: $0 BUILD_DIR}
cxx=x86_64-w64-mingw32-g++-posix

# The third-party headers the program uses, without the rest of the Linux system headers
# (which would clash with mingw's C library).
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
for h in nlohmann tl curl openssl archive.h archive_entry.h; do
  ln -s "/usr/include/$h" "$inc/$h"
done
mkdir -p "$inc/arch/openssl" "$inc/arch/curl"
for f in /usr/include/x86_64-linux-gnu/openssl/*; do ln -s "$f" "$inc/arch/openssl/"; done
for f in /usr/include/x86_64-linux-gnu/curl/*; do ln -s "$f" "$inc/arch/curl/" 2>/dev/null || true; done

mapfile -t sources < <(find src -name '*.cpp' -not -path '*/linux/*' | sort)
jobs=$(nproc)
status=0
printf '%s\n' "${sources[@]}" |
  xargs -P "$jobs" -I{} "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror \
    -D_WIN32_WINNT=0x0A00 -DCURL_STATICLIB -DLIBARCHIVE_STATIC \
    -Isrc -I"$build/generated" -I"$inc/arch" -I"$inc" {} || status=$?
if [ "$status" -ne 0 ]; then
  echo "windows syntax check failed" >&2
  exit 1
fi
echo "windows syntax check: ${#sources[@]} sources compile"
