#!/usr/bin/env bash
# Time and peak memory of updater_bootstrap on an application of many small
# files (FILES, default 100000, of 1 to 8 KiB, 100 a directory), served by the
# local update service on 127.0.0.1 as plain brotli packages
# (bench/scale_release.py makes the trees and manifests):
# - first install of 1.0.0 into an empty root, beside `curl -o FILE URL`,
#   `sha256sum FILE`, `brotli -dc FILE | tar -x` and sha256sum over the
#   extracted files;
# - delta update 1.0.0 to 1.0.1 (every 100th file new, the others unchanged),
#   each run from a fresh hard-linked copy of an installed 1.0.0 root (the
#   database copied), beside the same pipeline on the delta package;
# - a run with nothing to install, beside `curl` fetching the manifest.
# Each row: RUNS (default 5) alternating pairs after one warm-up pair, the
# median of each side and of the pair ratios; peak RSS from /usr/bin/time
# (the largest process of the run; the pipeline's is not printed). What a run
# leaves behind is moved aside before the next and removed after the row,
# outside the timing.
#
#   [FILES=N] [RUNS=N] bench/scale.sh [BUILD_DIR]
#
# Work files (about 1.5 GB at 100000 files) go to a temporary directory under
# $TMPDIR, removed at the end. Figures for bench/run.sh: "BENCH scale.<row>".
# bench-targets: updater_bootstrap local_update_service_bin
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
files=${FILES:-100000}
runs=${RUNS:-5}
bootstrap=$build/src/updater_bootstrap
service=$build/tests/update_service/local_update_service
source bench/lib.sh
need_built "updater_bootstrap local_update_service_bin" "$bootstrap" "$service"
need_tools "" curl brotli tar sha256sum python3 /usr/bin/time
bootstrap=$(realpath "$bootstrap")
make_work scale-bench

echo "generating $files files in $work"
python3 bench/scale_release.py "$files" "$work/gen"
mkdir -p "$work/release/packages"
tar --no-recursion -cf - -C "$work/gen/full" delta_manifest.json -C "$work/gen/v1" \
  -T "$work/gen/full.list" | brotli -q 1 -c >"$work/release/packages/full.pkg"
tar --no-recursion -cf - -C "$work/gen/delta" delta_manifest.json \
  -T "$work/gen/delta.list" | brotli -q 1 -c >"$work/release/packages/delta.pkg"
rm -rf "$work/gen"

package_json() { # VERSION FILE
  printf '{"host_version":[%s],"package_sha256":"%s","package_size":%s,"url":"{base}packages/%s"}' \
    "$1" "$(sha256sum "$work/release/packages/$2" | cut -d' ' -f1)" \
    "$(stat -c %s "$work/release/packages/$2")" "$2"
}
full_json=$(package_json 1,0,0 full.pkg)
delta_json=$(package_json 1,0,0 delta.pkg)
# 1.0.1 is only ever reached by its delta: its full package is never fetched.
next_json=$(sed 's/"host_version":\[1,0,0\]/"host_version":[1,0,1]/' <<<"$full_json")
serve() { # FULL DELTAS
  printf '{"full":%s,"deltas":[%s],"modules":{},"required_modules":[],"metadata_version":1,"required_update":true}\n' \
    "$1" "$2" >"$work/release/manifest.json"
}
serve "$full_json" ""
echo "full package $(($(stat -c %s "$work/release/packages/full.pkg") >> 20)) MiB," \
  "delta package $(($(stat -c %s "$work/release/packages/delta.pkg") >> 20)) MiB; $(nproc) CPUs"

unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy='*' NO_PROXY='*'
start_service "$service" "$work/release" --port 0

# timed OUT CMD...: runs CMD under /usr/bin/time; OUT gets "wall_s peak_kib".
timed() {
  local out=$1 start end
  shift
  start=$(date +%s.%N)
  /usr/bin/time -o "$work/time" -f '%M' "$@" >"$work/stdout" 2>"$work/stderr" || {
    echo "failed: $*" >&2
    cat "$work/stderr" >&2
    exit 1
  }
  end=$(date +%s.%N)
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') $(tail -1 "$work/time")" >"$out"
}
install() { # VERSION
  timed "$work/a" "$bootstrap" --no-gui "$work/root" mardelle "$base"
  [[ $(cat "$work/stdout") == "app-$1" ]] || { echo "unexpected output: $(cat "$work/stdout")" >&2; exit 1; }
}
# aside PATH...: moved out of the way, removed by `empty_trash`.
aside() {
  local path
  mkdir -p "$work/trash"
  for path in "$@"; do
    [[ -e $path ]] && mv "$path" "$(mktemp -u "$work/trash/XXXXXX")"
  done
  return 0
}
empty_trash() { rm -rf "$work/trash"; }
pipeline() { # PACKAGE
  aside "$work/pkg" "$work/extracted"
  mkdir "$work/extracted"
  timed "$work/b" sh -c 'curl -s -o "$1/pkg" "$2" && sha256sum "$1/pkg" >/dev/null &&
    brotli -dc "$1/pkg" | tar -x -C "$1/extracted" &&
    find "$1/extracted" -type f -print0 | xargs -0 sha256sum >/dev/null' sh "$work" "${base}packages/$1"
}

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# row NAME GOAL_RATIO: runs `before_a`, A, `before_b`, B alternately; prints the figures.
row() {
  local name=$1 a=() b=() ratio=() rss=() i
  for i in $(seq 0 "$runs"); do
    before_a
    run_a
    before_b
    run_b
    ((i == 0)) && continue # warm-up
    read -r wall kib <"$work/a"
    a+=("$wall")
    rss+=("$kib")
    read -r wall _ <"$work/b"
    b+=("$wall")
    ratio+=("$(awk -v x="${a[-1]}" -v y="$wall" 'BEGIN { printf "%.3f", (y > 0) ? x / y : 0 }')")
  done
  local am bm rm pm
  am=$(printf '%s\n' "${a[@]}" | median)
  bm=$(printf '%s\n' "${b[@]}" | median)
  rm=$(printf '%s\n' "${ratio[@]}" | median)
  pm=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1 | awk '{ printf "%.1f", $1 / 1024 }')
  empty_trash
  echo "$name: $am s (pairs: ${a[*]}), beside $bm s (${b[*]}), ratio $rm; peak $pm MiB;" \
    "load $(uptime | sed 's/.*load average: //')"
  echo "BENCH scale.$name.wall $am s"
  echo "BENCH scale.$name.baseline.wall $bm s"
  echo "BENCH scale.$name.ratio $rm x"
  echo "BENCH scale.$name.peak_rss $pm MiB"
}

# First install.
before_a() { aside "$work/root"; }
run_a() { install 1.0.0; }
before_b() { :; }
run_b() { pipeline full.pkg; }
row first_install

# An installed 1.0.0 to copy from.
aside "$work/root"
empty_trash
install 1.0.0
mv "$work/root" "$work/installed"

# Nothing to install.
cp -al "$work/installed" "$work/root"
rm "$work/root/installer.db"
cp "$work/installed/installer.db" "$work/root/"
before_a() { :; }
run_a() { install 1.0.0; }
before_b() { :; }
run_b() { timed "$work/b" curl -s -o /dev/null "${base}distributions/app/manifests/latest"; }
row nothing_to_install

# Delta update.
serve "$next_json" "$delta_json"
before_a() {
  aside "$work/root"
  cp -al "$work/installed" "$work/root"
  rm "$work/root/installer.db"
  cp "$work/installed/installer.db" "$work/root/"
}
run_a() { install 1.0.1; }
before_b() { :; }
run_b() { pipeline delta.pkg; }
row delta_update
echo "files $files; load $(uptime | sed 's/.*load average: //'); $(nproc) CPUs"
