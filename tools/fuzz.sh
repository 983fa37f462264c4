#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, build-fuzz, only those targets)
# when needed and runs them.
#
#   tools/fuzz.sh TARGET SECONDS [libFuzzer options...]
#   tools/fuzz.sh --all SECONDS [libFuzzer options...]
#   tools/fuzz.sh --list
#
# The corpus of each target grows in build-fuzz/corpus/TARGET, seeded on the
# first run by fuzz_seed_corpus; crashes go to build-fuzz/corpus/crashes/TARGET
# and the logs to build-fuzz/corpus/logs/TARGET.N.log. FUZZ_JOBS=N runs N
# workers per target on the shared corpus, each for SECONDS of wall time.
set -euo pipefail
cd "$(dirname "$0")/.."

# The targets fuzz/CMakeLists.txt declares, in its order.
mapfile -t targets < <(sed -n 's/^ub_fuzz_target(\([a-z_]*\) .*/\1/p' fuzz/CMakeLists.txt)
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
corpus_root=${FUZZ_CORPUS_DIR:-$build_dir/corpus}
jobs=${FUZZ_JOBS:-1}

usage() {
  echo "usage: $0 TARGET SECONDS [libFuzzer options...] | --all SECONDS | --list" >&2
  echo "targets: ${targets[*]}" >&2
  exit 1
}

build() {
  if [[ ! -f $build_dir/build.ninja ]]; then
    CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUB_FUZZ=ON -DUB_BUILD_BENCH=OFF -DUB_BUILD_DEMO=OFF >/dev/null
  fi
  cmake --build "$build_dir" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target fuzz_targets
}

seed() {
  local seeds=$corpus_root/seeds
  if [[ ! -d $seeds ]]; then
    rm -rf "$seeds.tmp"
    "$build_dir/fuzz/fuzz_seed_corpus" "$seeds.tmp"
    mv "$seeds.tmp" "$seeds"
  fi
}

# Runs one target with `jobs` workers on one shared corpus (each picks up
# what the others add); prints the figures. Fails when a worker found a crash.
run_one() {
  local name=$1 seconds=$2
  shift 2
  local corpus=$corpus_root/$name crashes=$corpus_root/crashes/$name
  local logs=$corpus_root/logs
  mkdir -p "$corpus" "$crashes" "$logs"
  local options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048
    -print_final_stats=1 -artifact_prefix="$crashes/")
  case $name in
    update_manifest | install_records | package_manifest) options+=(-dict=fuzz/json.dict) ;;
  esac
  local pids=() w
  for ((w = 0; w < jobs; w++)); do
    ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1} \
      UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
      "$build_dir/fuzz/fuzz_$name" "${options[@]}" "$@" "$corpus" "$corpus_root/seeds/$name" \
      >"$logs/$name.$w.log" 2>&1 &
    pids+=($!)
  done
  local status=0 pid
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  local execs last
  execs=$(cat "$logs/$name".*.log | grep -a 'stat::number_of_executed_units' |
    awk '{s += $2} END {print s + 0}')
  last=$(grep -aE '^#[0-9]+' "$logs/$name.0.log" | tail -n 1 | sed 's/^#[0-9]*[[:space:]]*//' || true)
  echo "fuzz $name: ${seconds}s x $jobs, $execs executions, corpus $(ls "$corpus" | wc -l) files; $last"
  if ((status != 0)); then
    echo "fuzz $name: FAILED, see $logs/$name.*.log and $crashes" >&2
    cat "$logs/$name".*.log | grep -aE 'ERROR|SUMMARY|check failed|Test unit written' |
      head -n 20 >&2 || true
    return 1
  fi
}

[[ $# -ge 1 ]] || usage
case $1 in
  --list)
    printf '%s\n' "${targets[@]}"
    exit 0
    ;;
  --all)
    [[ $# -ge 2 ]] || usage
    seconds=$2
    shift 2
    build
    seed
    passed=0 failed=0
    for t in "${targets[@]}"; do
      if run_one "$t" "$seconds" "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    done
    echo "fuzz: $passed passed, $failed failed"
    ((failed == 0))
    ;;
  *)
    [[ $# -ge 2 ]] || usage
    name=$1
    seconds=$2
    shift 2
    [[ " ${targets[*]} " == *" $name "* ]] || usage
    build
    seed
    run_one "$name" "$seconds" "$@"
    ;;
esac
