#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test Quillnet.
# Idempotent: packages already present are not touched.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config git python3
      libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libssl-dev
      libarchive-dev libexpected-dev libgtest-dev googletest libgmock-dev libbenchmark-dev
      clang libfuzzer-14-dev libclang-rt-14-dev openssl curl wrk ccache g++-mingw-w64-x86-64-posix)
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
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
