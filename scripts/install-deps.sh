#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test Quillnet.
# Idempotent: packages already present are not touched.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config git python3
      libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libarchive-dev libexpected-dev
      # the tests and benchmarks only (cpp-httplib serves the fake service and stand-in core)
      libcpp-httplib-dev libgtest-dev googletest libgmock-dev libbenchmark-dev
      clang libfuzzer-14-dev libclang-rt-14-dev openssl curl wrk ccache g++-mingw-w64-x86-64-posix
      v2ray     # the real core of the end-to-end test (tests/integration/program_e2e_test.cpp)
      chromium  # the browser of the page tests (tests/page)
      fonts-noto-color-emoji  # the page's icons are emoji; without a font its screenshots show boxes
      # the Windows installer, the portable zip, the Debian package and their checks
      nsis zip dpkg-dev fakeroot lintian desktop-file-utils appstream)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  # v2ray's package would start a system-wide server now and at every boot; the tests run
  # instances of their own only. A policy-rc.d refusing every start keeps it from starting
  # while it installs, and the boot-time service is disabled afterwards.
  guard=""
  if [[ " ${missing[*]} " == *" v2ray "* && ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    guard=1
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [[ -n $guard ]]; then
    $SUDO systemctl disable v2ray.service >/dev/null 2>&1 || true
  fi
fi

# Node.js and npm for the page tests, unless the machine already has them (its own build of
# Node.js may carry npm without Debian's package).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
# Playwright's library for the page tests, at the version package-lock.json pins. It drives
# the system's Chromium; it never downloads a browser of its own.
page=$(dirname "$0")/../tests/page
want=$(node -p 'require(process.argv[1]).dependencies["playwright-core"]' "$(realpath "$page")/package.json")
have=$(node -p 'require(process.argv[1]).version' "$(realpath "$page")/node_modules/playwright-core/package.json" 2>/dev/null || true)
if [ "$want" != "$have" ]; then
  (cd "$page" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi

# Static curl and libarchive for the Linux program (HTTP and HTTPS, zip and tar.gz only),
# built once per machine from Debian's source packages and cached outside the clone; the
# build uses them when they are there (cmake/linux_deps.cmake). Without them (no source
# packages to be had, say) the program still builds, on Debian's shared libraries.
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
if ! $SUDO "$(dirname "$0")/linux-deps.sh"; then
  echo "warning: no static curl and libarchive; the build uses Debian's shared ones" >&2
fi
