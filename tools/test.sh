#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test: a normal
# build, the same tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (and the kill points), the engine's tests under ThreadSanitizer, and a
# short run of every fuzz target. Prints the time of each pass at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh

jobs=$(nproc)
passes=()
report() {
  local line
  for line in "${passes[@]}"; do echo "test.sh: $line"; done
}
trap report EXIT

# Runs one pass and records its wall time: pass NAME COMMAND...
pass() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  local took=$((SECONDS - start))
  passes+=("$(printf '%-9s %3dm%02ds%s' "$name" $((took / 60)) $((took % 60)) \
    "$( ((status == 0)) || echo ' FAILED')")")
  return "$status"
}

# Each step returns on failure itself: a pass runs where `set -e` does not act.
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null || return
  cmake --build "$dir" -j "$jobs" || return
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

# Line tables are enough for the tests' stack traces.
pass normal run_suite build -DUB_LINE_TABLES_ONLY=ON
# What the sanitizer pass does not run (benchmarks, the demo) it does not build.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  pass sanitize run_suite build-sanitize -DUB_SANITIZE=ON -DUB_KILL_POINTS=ON \
  -DUB_BUILD_BENCH=OFF -DUB_BUILD_DEMO=OFF

# The engine and package-application tests under ThreadSanitizer.
TSAN_JOBS=$jobs pass tsan tools/tsan.sh

# A short run of every fuzz target (clang, a third build of the fuzz targets only).
FUZZ_BUILD_JOBS=$jobs pass fuzz tools/fuzz.sh --all 10
