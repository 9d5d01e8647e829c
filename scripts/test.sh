#!/usr/bin/env bash
# Builds and runs every test: the warnings-as-errors build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, and the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

cmake --preset ci
cmake --build --preset ci
ctest --preset ci

cmake --preset asan
cmake --build --preset asan
ctest --preset asan

cmake --preset tsan
tsan_targets=$(find tests -name '*_concurrency_test.cpp' -exec basename {} .cpp \;)
# shellcheck disable=SC2086
cmake --build --preset tsan --target $tsan_targets
ctest --preset tsan
