#!/usr/bin/env bash
# Builds and runs every test: the warnings-as-errors build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the concurrency tests under ThreadSanitizer, a bounded
# run of each fuzz target (FUZZ_SECONDS, default 20), and the Windows build (mingw-w64
# cross-build, its dependencies cached outside the clone) with its tests under Wine.
# Prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

timings=()
stage() {
  local name=$1
  shift
  local t0=$SECONDS
  "$@"
  timings+=("$(printf '%-10s %4d s' "$name" $((SECONDS - t0)))")
}

ci() {
  cmake --preset ci
  cmake --build --preset ci
  ctest --preset ci
}

asan() {
  cmake --preset asan
  cmake --build --preset asan
  ctest --preset asan
}

tsan() {
  cmake --preset tsan
  local targets
  targets=$(find tests -name '*_concurrency_test.cpp' -exec basename {} .cpp \;)
  # shellcheck disable=SC2086
  cmake --build --preset tsan --target $targets
  ctest --preset tsan
}

fuzz() {
  cmake --preset fuzz
  local fuzzers f name work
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
}

stage ci ci
stage asan asan
stage tsan tsan
stage fuzz fuzz
stage win-deps ./scripts/windows-deps.sh
stage windows ./scripts/windows-test.sh

echo "stage times:"
printf '  %s\n' "${timings[@]}"
