#!/usr/bin/env bash
# Builds the engine and package-application tests (updater_client,
# delta_update, and the runtime pieces of support they rest on) with
# ThreadSanitizer in build-tsan and runs them. Any race report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${TSAN_BUILD_DIR:-build-tsan}
jobs=${TSAN_JOBS:-$(nproc)}
pattern='^(updater_client_|delta_update_|support_runtime_)[a-z_]*tests$'

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUB_TSAN=ON \
  -DUB_BUILD_BENCH=OFF -DUB_BUILD_DEMO=OFF >/dev/null
mapfile -t targets < <(ninja -C "$build_dir" -t targets all | sed -n 's/^\([a-z_]*\): phony$/\1/p' |
  grep -E "$pattern" | sort -u)
((${#targets[@]})) || {
  echo "tsan: no test targets found" >&2
  exit 1
}
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$PWD/tools/tsan.supp}
# CopyWithSha256 counts the process's threads, and ThreadSanitizer starts one
# of its own.
(cd "$build_dir" && ctest -L '^(unit|service)$' -R '^(updater_client_|delta_update_|support_runtime_)' \
  -E 'CopyWithSha256' --output-on-failure -j "$jobs" --timeout 900)
