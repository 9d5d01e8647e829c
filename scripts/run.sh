#!/usr/bin/env bash
# Builds Quillnet and starts it; arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target quillnet
exec ./build/default/src/quillnet "$@"
