#!/usr/bin/env bash
# Makes a signed release of Quillnet: builds the program at VERSION for each platform with
# the public half of KEYFILE as the build's release key, packages it with CPack, and writes
# into OUTDIR (default dist/VERSION):
#
#   quillnet-VERSION-PLATFORM[.exe]            the executable the self-update downloads
#   quillnet-VERSION-PLATFORM[.exe].sha256     its SHA-256 (sha256sum format)
#   quillnet-VERSION-PLATFORM[.exe].sig        its Ed25519 signature (the file's bytes), base64
#   version.json                               the version reply the service serves
#   *.deb, *.exe (installer), *.zip            what cpack made in each build folder
#   RELEASE-NOTES.txt                          version, date and files
#   SHA256SUMS                                 the checksums of every file above
#
# The executable is taken out of the package users install (the .deb; the zip on
# Windows), so the bytes the update verifies are those a fresh install has.
#
# Environment (all optional):
#   RELEASE_PLATFORMS   platforms to build, of "linux windows" (default: both)
#   RELEASE_BASE_URL    base of the download addresses in version.json (default: none, so
#                       they are paths on the service, "/download/linux")
#   RELEASE_BUILD_ROOT  folder of the build folders release-linux, release-windows
#                       (default: build/ in the source tree)
#   RELEASE_JOBS        parallel build jobs (default: the number of processors)
#   QUILLNET_WIN_DEPS   the cross-built libraries for Windows (default /var/cache/quillnet-win-deps)
#
# The key file is only ever read by openssl; neither it nor anything derived from its
# private half is printed or written anywhere.
set -euo pipefail

usage() {
  cat >&2 <<'EOF'
usage: scripts/release.sh VERSION KEYFILE [OUTDIR]
  VERSION  MAJOR.MINOR.PATCH, e.g. 2.5.0
  KEYFILE  the release's Ed25519 private key in PEM (openssl genpkey -algorithm ed25519)
  OUTDIR   where the release is written (default dist/VERSION); must be empty or absent
EOF
  exit 2
}

die() {
  echo "release: $*" >&2
  exit 1
}

[[ $# -eq 2 || $# -eq 3 ]] || usage
VERSION=$1
KEYFILE=$2
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUTDIR=${3:-$ROOT/dist/$VERSION}
PLATFORMS=${RELEASE_PLATFORMS:-linux windows}
BASE_URL=${RELEASE_BASE_URL:-}
BASE_URL=${BASE_URL%/}
[[ $BASE_URL != *[\"\\[:space:]]* ]] || { echo "release: RELEASE_BASE_URL must not hold quotes, backslashes or spaces" >&2; exit 2; }
BUILD_ROOT=${RELEASE_BUILD_ROOT:-$ROOT/build}
JOBS=${RELEASE_JOBS:-$(nproc)}
WIN_DEPS=${QUILLNET_WIN_DEPS:-/var/cache/quillnet-win-deps}

if ! [[ $VERSION =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$ ]]; then
  echo "release: VERSION must be MAJOR.MINOR.PATCH (digits only), got '$VERSION'" >&2
  usage
fi
for p in $PLATFORMS; do
  [[ $p == linux || $p == windows ]] || die "unknown platform '$p' in RELEASE_PLATFORMS (linux, windows)"
done
[[ -n ${PLATFORMS// /} ]] || die "RELEASE_PLATFORMS names no platform"
for tool in openssl cmake ninja sha256sum base64 od; do
  command -v "$tool" >/dev/null || die "$tool is needed and not installed"
done
[[ -f $KEYFILE && -r $KEYFILE ]] || die "cannot read the key file $KEYFILE"

# The public key, from the private one. An Ed25519 public key in DER is a fixed 12-byte
# header (the algorithm's identifier, 1.3.101.112) and the 32 raw bytes, which is what the
# program takes, in hexadecimal. Any other kind of key (or an encrypted one: no password
# is given, and none is read from the terminal) does not give that header.
ed25519_spki_prefix=302a300506032b6570032100
if ! spki=$(openssl pkey -in "$KEYFILE" -passin pass: -pubout -outform DER 2>/dev/null </dev/null |
  od -An -v -tx1 | tr -d ' \n'); then
  spki=
fi
if [[ ${#spki} -ne 88 || ${spki:0:24} != "$ed25519_spki_prefix" ]]; then
  die "$KEYFILE is not an unencrypted Ed25519 private key in PEM (make one with: openssl genpkey -algorithm ed25519 -out KEYFILE)"
fi
PUBLIC_KEY=${spki:24}

# A fresh output folder: nothing in it that this run did not write (a key file left there
# by mistake would otherwise be published with the release).
if [[ -e $OUTDIR ]]; then
  [[ -d $OUTDIR ]] || die "$OUTDIR exists and is not a folder"
  [[ -z $(ls -A "$OUTDIR") ]] || die "$OUTDIR is not empty: remove it or name another folder"
fi
mkdir -p "$OUTDIR"
OUTDIR=$(cd "$OUTDIR" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
openssl pkey -in "$KEYFILE" -passin pass: -pubout -out "$WORK/public.pem" </dev/null 2>/dev/null ||
  die "cannot derive the public key from $KEYFILE"

# One time stamp for the whole release: stripping a Windows program writes the time into
# its header (SOURCE_DATE_EPOCH's, when set), and the installer and the zip are stripped
# apart, so without it the installed program would not be the file the update ships.
EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || true)}
[[ $EPOCH =~ ^[0-9]+$ ]] || EPOCH=$(date +%s)

echo "release: Quillnet $VERSION for: $PLATFORMS; release key $PUBLIC_KEY"

# Configures and builds one platform's release folder, then packages it there.
build_platform() {
  local platform=$1 dir=$2
  local -a args=(-S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DQUILLNET_VERSION="$VERSION" -DQUILLNET_RELEASE_PUBLIC_KEY="$PUBLIC_KEY"
    -DQUILLNET_TESTS=OFF -DQUILLNET_BENCH=OFF -DQUILLNET_FUZZ=OFF)
  if [[ $platform == windows ]]; then
    [[ -e $WIN_DEPS/current/.complete ]] ||
      die "no cross-built libraries in $WIN_DEPS/current: run scripts/windows-deps.sh (as root) first"
    command -v makensis >/dev/null || die "makensis (Debian's nsis) is needed for the installer"
    args+=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake")
  fi
  local start=$SECONDS
  cmake "${args[@]}" >"$WORK/$platform-configure.log" 2>&1 ||
    { tail -n 40 "$WORK/$platform-configure.log" >&2; die "$platform: configuring failed"; }
  cmake --build "$dir" -j "$JOBS" || die "$platform: the build failed"
  # Packages of an earlier run in the same folder are not this release's.
  rm -f "$dir"/*.deb "$dir"/*.zip "$dir"/*.exe
  if [[ $platform == linux ]]; then
    (cd "$dir" && cpack -G DEB) >"$WORK/$platform-cpack.log" 2>&1 ||
      { tail -n 40 "$WORK/$platform-cpack.log" >&2; die "$platform: cpack failed"; }
  else
    (cd "$dir" && SOURCE_DATE_EPOCH=$EPOCH cpack) >"$WORK/$platform-cpack.log" 2>&1 ||
      { tail -n 40 "$WORK/$platform-cpack.log" >&2; die "$platform: cpack failed"; }
  fi
  echo "release: $platform built and packaged in $((SECONDS - start)) s"
}

# The one file of `pattern` in `dir`; fails when there is none or more than one.
only_file() {
  local dir=$1 pattern=$2 found=()
  shopt -s nullglob
  # shellcheck disable=SC2206 # the pattern is meant to glob
  found=("$dir"/$pattern)
  shopt -u nullglob
  [[ ${#found[@]} -eq 1 ]] || die "expected one $pattern in $dir, found ${#found[@]}"
  echo "${found[0]}"
}

# Signs the executable and checks the signature with the public key alone.
sign_file() {
  local file=$1 sig=$2
  openssl pkeyutl -sign -rawin -inkey "$KEYFILE" -passin pass: -in "$file" -out "$WORK/sig.bin" \
    </dev/null 2>"$WORK/sign.err" || { cat "$WORK/sign.err" >&2; die "signing $file failed"; }
  openssl pkeyutl -verify -rawin -pubin -inkey "$WORK/public.pem" -in "$file" \
    -sigfile "$WORK/sig.bin" >/dev/null || die "the signature of $file does not verify"
  base64 -w0 "$WORK/sig.bin" >"$sig"
  echo >>"$sig"
  rm -f "$WORK/sig.bin"
}

# What a file of the release is for, in the notes.
describe() {
  case $1 in
    *.deb) echo "Debian package" ;;
    *.zip) echo "Windows, portable (unzip and run)" ;;
    quillnet-"$VERSION"-*.sha256) echo "SHA-256 of the program" ;;
    quillnet-"$VERSION"-*.sig) echo "Ed25519 signature of the program, base64" ;;
    quillnet-"$VERSION"-linux | quillnet-"$VERSION"-windows.exe)
      echo "the program alone, as the self-update downloads it (/download/<platform>)" ;;
    *.exe) echo "Windows installer" ;;
    version.json) echo "the service's version reply (/api/app/version)" ;;
    *) echo "" ;;
  esac
}

entries=()
written=()
for platform in $PLATFORMS; do
  dir=$BUILD_ROOT/release-$platform
  build_platform "$platform" "$dir"
  unpack=$WORK/unpack-$platform
  mkdir -p "$unpack"
  if [[ $platform == linux ]]; then
    command -v dpkg-deb >/dev/null || die "dpkg-deb is needed to read the package"
    deb=$(only_file "$dir" '*.deb')
    dpkg-deb -x "$deb" "$unpack"
    program=$unpack/usr/bin/quillnet
    exe_name=quillnet-$VERSION-linux
    packages=("$deb")
  else
    installer=$(only_file "$dir" '*.exe')
    packages=("$installer")
    shopt -s nullglob
    zips=("$dir"/*.zip)
    shopt -u nullglob
    if [[ ${#zips[@]} -ge 1 ]]; then
      command -v unzip >/dev/null || die "unzip is needed to read the portable zip"
      unzip -q "${zips[0]}" -d "$unpack"
      packages+=("${zips[@]}")
      program=$(find "$unpack" -type f -name quillnet.exe -print -quit)
    else
      # No portable zip configured: the program as the installer's files have it.
      cmake --install "$dir" --prefix "$unpack" >/dev/null
      program=$unpack/quillnet.exe
    fi
    exe_name=quillnet-$VERSION-windows.exe
  fi
  [[ -n $program && -f $program ]] || die "$platform: no program in the package"
  cp "$program" "$OUTDIR/$exe_name"
  chmod 0755 "$OUTDIR/$exe_name"
  (cd "$OUTDIR" && sha256sum "$exe_name" >"$exe_name.sha256")
  sign_file "$OUTDIR/$exe_name" "$OUTDIR/$exe_name.sig"
  for p in "${packages[@]}"; do
    cp "$p" "$OUTDIR/"
    written+=("$(basename "$p")")
  done
  written+=("$exe_name" "$exe_name.sha256" "$exe_name.sig")
  sha=$(cut -d' ' -f1 "$OUTDIR/$exe_name.sha256")
  sig=$(tr -d '\n' <"$OUTDIR/$exe_name.sig")
  entries+=("$(printf '  "%s": {"version": "%s", "available": true, "download_url": "%s", "sha256": "%s", "sig": "%s"}' \
    "$platform" "$VERSION" "$BASE_URL/download/$platform" "$sha" "$sig")")
done

# The version reply: one entry per platform, in the order built.
{
  echo "{"
  for i in "${!entries[@]}"; do
    if ((i + 1 < ${#entries[@]})); then echo "${entries[$i]},"; else echo "${entries[$i]}"; fi
  done
  echo "}"
} >"$OUTDIR/version.json"
written+=(version.json)

{
  echo "Quillnet $VERSION"
  echo "Released $(date -u +%Y-%m-%d)"
  echo
  echo "Release key (Ed25519, public): $PUBLIC_KEY"
  echo
  echo "Files:"
  for f in "${written[@]}"; do
    printf '  %-40s %10s bytes  %s\n' "$f" "$(stat -c %s "$OUTDIR/$f")" "$(describe "$f")"
  done
  echo
  echo "Check the files with: sha256sum -c SHA256SUMS"
} >"$OUTDIR/RELEASE-NOTES.txt"
written+=(RELEASE-NOTES.txt)

(cd "$OUTDIR" && sha256sum "${written[@]}" >SHA256SUMS)
echo "release: Quillnet $VERSION written to $OUTDIR"
