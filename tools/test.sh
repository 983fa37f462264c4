#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test twice:
# a normal build, and one with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh

jobs=$(nproc)

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

run_suite build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DUB_SANITIZE=ON -DUB_BUILD_BENCH=OFF -DUB_KILL_POINTS=ON

# The engine and package-application tests under ThreadSanitizer.
TSAN_JOBS=$jobs tools/tsan.sh

# A short run of every fuzz target (clang, a third build of the fuzz targets only).
FUZZ_BUILD_JOBS=$jobs tools/fuzz.sh --all 10
