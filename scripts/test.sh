#!/usr/bin/env bash
# Builds and runs every test: the warnings-as-errors build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the concurrency tests under ThreadSanitizer, and a
# bounded run of each fuzz target (FUZZ_SECONDS, default 20).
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

cmake --preset fuzz
fuzzers=$(find fuzz -name '*_fuzz.cpp' -exec basename {} .cpp \;)
# shellcheck disable=SC2086
cmake --build --preset fuzz --target $fuzzers
for f in $fuzzers; do
  name=${f%_fuzz}
  work=build/fuzz/corpus-$name
  mkdir -p "$work"
  # New inputs go to the scratch folder; the committed seeds are only read.
  "build/fuzz/fuzz/$f" -max_total_time="${FUZZ_SECONDS:-20}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$work" "fuzz/corpus/$name" 2>&1 | tail -n 3
done
