#!/usr/bin/env bash
# Builds Quillnet and starts it; arguments are passed to the program. Says what it is doing
# before each step; the steps' own errors show as they come.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { printf '==> %s\n' "$*"; }

step "Checking the packages the build needs (any missing are installed now)"
if [ ! -e "${QUILLNET_LINUX_DEPS:-/var/cache/quillnet-linux-deps}/current" ]; then
  step "Building static curl and libarchive once for this machine: the first time takes about 5 minutes"
fi
./scripts/install-deps.sh
step "Configuring the build in build/default"
cmake --preset default >/dev/null
step "Building the program (a few minutes the first time, then only what changed)"
cmake --build --preset default --target quillnet
step "Starting Quillnet: it prints its page's address; Ctrl-C stops it"
exec ./build/default/src/quillnet "$@"
