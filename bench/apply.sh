#!/usr/bin/env bash
# Times package application on a generated tree of about 300 MB (18,000
# small files and six large ones, partly compressible), packed as one plain
# brotli stream at quality 5 and as indexed containers (1 MiB chunks) at
# quality 1 and 5, and of 40 KB chunks at quality 5 as other producers make
# them, all with a 4 MiB window, next to `brotli -dc | tar -x`
# followed by sha256sum over the extracted files, all in the same run.
# The quality 1 container is also one plain brotli stream (checked here);
# chunks of quality 5 from fresh encoders are not, after the first chunk.
# Prints wall time, CPU time, peak memory (GNU time's maximum resident set
# size; for a pipeline that is its largest process) and minor page faults.
#
#   bench/apply.sh [BUILD_DIR]     (default: build; needs the apply_bench target)
#
# Work files (about 1.5 GB at most) go to a temporary directory under
# $TMPDIR, removed at the end.
# Figures for bench/run.sh: "BENCH apply.<row>.wall|peak <value> s|MiB".
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
driver=$build/bench/apply_bench
if [[ ! -x $driver ]]; then
  echo "missing $driver: cmake --build $build --target apply_bench" >&2
  exit 1
fi
for tool in brotli tar sha256sum /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (tools/deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/apply-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "generating the tree and its packages in $work"
"$driver" make-tree "$work/tree"
"$driver" make-tar "$work/tree" "$work/package.tar"
brotli -q 5 -w 22 -c "$work/package.tar" >"$work/plain.br"
"$driver" make-indexed "$work/package.tar" "$work/indexed.br" 1
"$driver" make-indexed "$work/package.tar" "$work/indexed-q5.br" 5
"$driver" make-indexed "$work/package.tar" "$work/indexed-40k.br" 5 40000
if ! brotli -dc "$work/indexed.br" | cmp -s - "$work/package.tar"; then
  echo "brotli -dc does not give the archive back from the quality 1 container" >&2
  exit 1
fi
echo "brotli -dc reads the quality 1 container as the archive"
tar_size=$(stat -c %s "$work/package.tar")
rm -rf "$work/package.tar" "$work/tree"
mkdir "$work/old"

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
echo "archive $(mib "$tar_size") MiB; plain package $(mib "$(stat -c %s "$work/plain.br")") MiB;" \
  "indexed packages $(mib "$(stat -c %s "$work/indexed.br")") MiB (quality 1)," \
  "$(mib "$(stat -c %s "$work/indexed-q5.br")") MiB (quality 5)," \
  "$(mib "$(stat -c %s "$work/indexed-40k.br")") MiB (40 KB chunks); $(nproc) CPUs"

baseline() {
  brotli -dc "$1" | tar -x -C "$2"
  find "$2" -type f -print0 | xargs -0 sha256sum >/dev/null
}
export -f baseline

rows=()
# measure LABEL PACKAGE COMMAND...: the package is read once beforehand so
# every run starts with it in the page cache; the output tree is removed
# and written back to disk between runs.
measure() {
  local label=$1 package=$2
  shift 2
  rm -rf "$work/new"
  mkdir -p "$work/new"
  sync
  cat "$package" >/dev/null
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt"
  local wall user sys rss faults
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0;
    for (i = 1; i <= n; i++) s = s * 60 + t[i]; printf "%.2f", s }' "$work/time.txt")
  user=$(awk -F': ' '/User time/ { print $2 }' "$work/time.txt")
  sys=$(awk -F': ' '/System time/ { print $2 }' "$work/time.txt")
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$work/time.txt")
  faults=$(awk -F': ' '/Minor \(reclaiming a frame\) page faults/ { print $2 }' "$work/time.txt")
  rows+=("$(printf '%-44s %8s %8s %8s %10s %10s' "$label" "$wall" "$user" "$sys" "$rss" "$faults")")
  last_wall=$wall
  local name
  name=$(tr '[:upper:]' '[:lower:]' <<<"$label" | sed -E 's/[^a-z0-9]+/_/g; s/^_+|_+$//g; s/^apply_//')
  echo "BENCH apply.$name.wall $wall s"
  echo "BENCH apply.$name.peak $rss MiB"
  sed 's/^/  /' "$work/out.txt"
}

# speedup LABEL GOAL: the plain apply's wall time over the last one measured.
speedup() {
  echo "BENCH apply.$1.speedup $(awk -v p="$plain_wall" -v w="$last_wall" \
    'BEGIN { printf "%.2f", (w > 0 ? p / w : 0) }') x $2"
}

measure "apply, plain package" "$work/plain.br" \
  "$driver" apply "$work/plain.br" "$work/old" "$work/new/tree"
plain_wall=$last_wall
measure "apply, indexed package, quality 1" "$work/indexed.br" \
  "$driver" apply "$work/indexed.br" "$work/old" "$work/new/tree"
speedup indexed_q1 ">= 1.6 x over plain"
measure "apply, indexed package, quality 5" "$work/indexed-q5.br" \
  "$driver" apply "$work/indexed-q5.br" "$work/old" "$work/new/tree"
speedup indexed_q5 ">= 1.6 x over plain"
measure "apply, indexed package, 40 KB chunks" "$work/indexed-40k.br" \
  "$driver" apply "$work/indexed-40k.br" "$work/old" "$work/new/tree"
speedup indexed_40k ">= 1.3 x over plain"
measure "brotli -dc | tar -x; sha256sum, plain" "$work/plain.br" \
  bash -c 'baseline "$1" "$2"' _ "$work/plain.br" "$work/new"
measure "brotli -dc | tar -x; sha256sum, indexed q1" "$work/indexed.br" \
  bash -c 'baseline "$1" "$2"' _ "$work/indexed.br" "$work/new"
echo "load: $(uptime | sed 's/.*load average: //')"

printf '%-44s %8s %8s %8s %10s %10s\n' "" "wall s" "user s" "sys s" "peak MiB" "faults"
printf '%s\n' "${rows[@]}"
