#!/usr/bin/env bash
# Builds everything and runs every test twice: in a normal build, and under AddressSanitizer and
# UndefinedBehaviorSanitizer with leak checking. JOBS=N sets the number of build and test jobs
# (default: all cores).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
jobs=${JOBS:-$(nproc)}  # JOBS=N builds (and tests) with N jobs; all cores by default
case "$jobs" in
  '' | *[!0-9]* | 0) echo "$0: JOBS must be a whole number of 1 or more, not '$jobs'" >&2; exit 2 ;;
esac

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOSDB_TESTS=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDOSDB_SANITIZE=ON -DDOSDB_TESTS=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
