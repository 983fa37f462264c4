#!/usr/bin/env bash
# Times tree verification (the check repair runs on an installed tree) on a
# generated tree of about 500 MB in 3,000 files (2,990 of 4 to 196 KiB and
# ten of 20 MiB), next to sha256sum over the same files, once in one
# process and once spread with `xargs -P $(nproc)`, all in the same run.
# Every run starts with the files in the page cache; each is run twice and
# the faster time is kept. Prints wall time, user and system CPU time.
#
#   bench/verify.sh [BUILD_DIR]     (default: build; needs the verify_bench target)
#
# The tree goes to a temporary directory under $TMPDIR, removed at the end.
# Figures for bench/run.sh: "BENCH verify.<row>.wall <value> s".
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
driver=$build/bench/verify_bench
if [[ ! -x $driver ]]; then
  echo "missing $driver: cmake --build $build --target verify_bench" >&2
  exit 1
fi
driver=$(realpath "$driver")
for tool in sha256sum xargs /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (tools/deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/verify-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "generating the tree in $work"
"$driver" make-tree "$work/tree" "$work/hashes.txt"
(cd "$work/tree" && find . -type f -printf '%P\0' | sort -z) >"$work/files"
cpus=$(nproc)
echo "$cpus CPUs"

rows=()
# measure LABEL COMMAND...: the best of two runs, each after the tree has
# been read once so that it comes from the page cache.
measure() {
  local label=$1
  shift
  local best_wall="" best_user="" best_sys=""
  for _ in 1 2; do
    xargs -0 -a "$work/files" cat >/dev/null
    /usr/bin/time -f '%e %U %S' -o "$work/time.txt" "$@" >"$work/out.txt"
    read -r wall user sys <"$work/time.txt"
    if [[ -z $best_wall ]] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$wall best_user=$user best_sys=$sys
    fi
  done
  rows+=("$(printf '%-36s %8s %8s %8s' "$label" "$best_wall" "$best_user" "$best_sys")")
  echo "BENCH verify.$(tr '[:upper:]' '[:lower:]' <<<"$label" | sed -E 's/[^a-z0-9]+/_/g; s/^_+|_+$//g').wall $best_wall s"
  grep -v '^[0-9a-f]\{64\} ' "$work/out.txt" | sed 's/^/  /' || true
}

# sha256sum runs in the tree, on the relative paths of the list.
cd "$work/tree"
measure "verify (engine)" "$driver" verify "$work/tree" "$work/hashes.txt"
measure "sha256sum, one process" xargs -0 -a "$work/files" sha256sum
measure "sha256sum, xargs -P $cpus" xargs -0 -a "$work/files" -P "$cpus" -n 64 sha256sum
cd - >/dev/null

echo "load: $(uptime | sed 's/.*load average: //')"

printf '%-36s %8s %8s %8s\n' "" "wall s" "user s" "sys s"
printf '%s\n' "${rows[@]}"
