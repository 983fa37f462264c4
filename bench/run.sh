#!/usr/bin/env bash
# Runs every benchmark under bench/ and prints one table of their figures.
#
#   bench/run.sh [BUILD_DIR [NAME...]]   (default build dir: build)
#
# What runs, in this order:
# - every script bench/*.sh but this one and lib.sh (what the others share),
#   as `bench/NAME.sh BUILD_DIR`;
# - every Google Benchmark program that bench/*.cmake declares with
#   ub_benchmark(NAME ...), as BUILD_DIR/bench/NAME --benchmark_format=csv.
# With NAMEs (script names without ".sh", or program names) only those run.
# BUILD_DIR is configured when it has no CMakeCache.txt; the programs, the
# driver NAME_bench of a script NAME.sh when bench/*.cmake declares one, and
# every further target a script names in a comment line
#   # bench-targets: TARGET...
# are built first, one by one (BUILD_JOBS parallel jobs, default: the number
# of CPUs); a target that fails to build fails only its own benchmark.
#
# How a script reports its figures: one line on standard output per figure,
#   BENCH <name> <value> <unit> [<goal>]
# with fields separated by white space: <name> without spaces, prefixed with
# the script's name ("apply.plain_package.wall"); <value> a number; <unit>
# without spaces ("s", "MiB", "MiB/s", "x"); <goal> optional free text up to
# the end of the line (such as "<= 1.5 x baseline"). Lines that do not
# begin with "BENCH " are only logged. A Google Benchmark program gives two
# figures per benchmark: real time per iteration and, when the benchmark
# sets it, throughput in MiB/s.
#
# Each run's whole output goes to BUILD_DIR/bench-logs/NAME.log. The exit
# status is non-zero when any benchmark failed; the table is printed anyway.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

build=${1:-build}
shift || true
only=("$@")
mkdir -p "$build"
build=$(cd "$build" && pwd)
logs=$build/bench-logs
mkdir -p "$logs"

wanted() {
  ((${#only[@]} == 0)) && return 0
  local name
  for name in "${only[@]}"; do [[ $name == "$1" ]] && return 0; done
  return 1
}

scripts=()
for script in bench/*.sh; do
  name=$(basename "$script" .sh)
  [[ $name == run || $name == lib ]] && continue
  wanted "$name" && scripts+=("$script")
done
programs=()
targets=()
while read -r program; do
  wanted "$program" && programs+=("$program") && targets+=("$program")
done < <(sed -n 's/^[[:space:]]*ub_benchmark(\([A-Za-z0-9_]*\).*/\1/p' bench/*.cmake | sort -u)
declared=$(sed -n 's/^[[:space:]]*add_executable(\([A-Za-z0-9_]*\).*/\1/p' bench/*.cmake)
for script in "${scripts[@]}"; do
  name=$(basename "$script" .sh)
  grep -qx "${name}_bench" <<<"$declared" && targets+=("${name}_bench")
  read -ra named < <(sed -n 's/^#[[:space:]]*bench-targets:[[:space:]]*//p' "$script" | tr '\n' ' ')
  targets+=("${named[@]}")
done

# Configured every time: bench/CMakeLists.txt finds the *.cmake parts by glob.
configure=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
[[ -f $build/CMakeCache.txt ]] && configure=()
cmake -S . -B "$build" "${configure[@]}" >"$logs/configure.log" 2>&1 || {
  echo "configuring $build failed: see $logs/configure.log" >&2
  exit 1
}
# One target at a time, so that one that does not build costs only its own
# benchmark (which then fails for want of its program).
: >"$logs/build.log"
for target in "${targets[@]}"; do
  echo "building $target" >&2
  cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}" --target "$target" >>"$logs/build.log" 2>&1 ||
    echo "building $target failed: see $logs/build.log" >&2
done

rows=()
failed=0
row() { rows+=("$(printf '%-58s %12s  %-7s %s' "$1" "$2" "$3" "${4:-}")"); }

# collect LOG: the BENCH lines of one script's output as table rows; fails
# when there are none.
collect() {
  local found=1 tag name value unit goal
  while read -r tag name value unit goal; do
    [[ $tag == BENCH ]] || continue
    row "$name" "$value" "$unit" "$goal"
    found=0
  done <"$1"
  return "$found"
}

# Google Benchmark's CSV: name,iterations,real_time,cpu_time,time_unit,
# bytes_per_second,... with the name in double quotes.
collect_csv() {
  local program=$1 csv=$2 lines
  lines=$(awk -F, -v p="$program" '
    NR == 1 || $1 !~ /^"/ { next }
    {
      name = $1; gsub(/"/, "", name); sub(/\/real_time$/, "", name)
      t = $3; u = $5
      scale["ns"] = 1; scale["us"] = 1e3; scale["ms"] = 1e6; scale["s"] = 1e9
      ns = t * scale[u]
      if (ns >= 1e9) printf "%s.%s.time %.3f s\n", p, name, ns / 1e9
      else if (ns >= 1e6) printf "%s.%s.time %.3f ms\n", p, name, ns / 1e6
      else if (ns >= 1e3) printf "%s.%s.time %.3f us\n", p, name, ns / 1e3
      else printf "%s.%s.time %.1f ns\n", p, name, ns
      if ($6 != "") printf "%s.%s.rate %.1f MiB/s\n", p, name, $6 / 1048576
    }' "$csv")
  if [[ -z $lines ]]; then
    row "$program" "-" "" "(no results; see $logs/$program.log)"
    return
  fi
  while read -r name value unit; do row "$name" "$value" "$unit"; done <<<"$lines"
}

for script in "${scripts[@]}"; do
  name=$(basename "$script" .sh)
  log=$logs/$name.log
  echo "running $script" >&2
  if "$script" "$build" >"$log" 2>&1; then
    collect "$log" || row "$name" "-" "" "(no BENCH lines; see $log)"
  else
    status=$?
    failed=1
    collect "$log"
    row "$name" "FAILED" "" "(exit status $status; see $log)"
  fi
done

for program in "${programs[@]}"; do
  log=$logs/$program.log
  csv=$logs/$program.csv
  echo "running $program" >&2
  if [[ ! -x $build/bench/$program ]]; then
    failed=1
    row "$program" "FAILED" "" "(not built; see $logs/build.log)"
  elif "$build/bench/$program" --benchmark_format=csv >"$csv" 2>"$log"; then
    collect_csv "$program" "$csv"
  else
    status=$?
    failed=1
    row "$program" "FAILED" "" "(exit status $status; see $log)"
  fi
done

printf '%-58s %12s  %-7s %s\n' "benchmark" "figure" "unit" "goal"
printf '%s\n' "${rows[@]}"
echo "load: $(uptime | sed 's/.*load average: //'); $(nproc) CPUs"
exit "$failed"
