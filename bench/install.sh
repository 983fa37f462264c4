#!/usr/bin/env bash
# Times whole runs of updater_bootstrap against the local update service on
# 127.0.0.1, serving one full host package made from the generated tree of
# bench/apply.sh (an indexed container of 1 MiB chunks at quality 1, which is
# also one plain brotli stream):
# - a first install into an empty root, next to `curl -o FILE URL`,
#   `sha256sum FILE`, `brotli -dc FILE | tar -x` and sha256sum over the
#   extracted files on the same package, in the same run (goal: at most 0.7x);
# - a run with nothing to install (the same root again), next to a fetch of
#   the manifest with `curl` (goal: at most the fetch + 50 ms). Medians of
#   RUNS (default 10) of each.
# The first install and its baseline are measured ROUNDS times (default 3),
# alternating; the best of each is printed.
#
#   [ROUNDS=N] [RUNS=N] bench/install.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build and needs the apply_bench, updater_bootstrap and
# local_update_service_bin targets. Work files (about 1.5 GB) go to a
# temporary directory under $TMPDIR, removed at the end.
# Figures for bench/run.sh: "BENCH install.<row> <value> <unit>".
# bench-targets: updater_bootstrap local_update_service_bin apply_bench
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
rounds=${ROUNDS:-3}
runs=${RUNS:-10}
driver=$build/bench/apply_bench
bootstrap=$build/src/updater_bootstrap
service=$build/tests/update_service/local_update_service
source bench/lib.sh
need_built "apply_bench updater_bootstrap local_update_service_bin" "$driver" "$bootstrap" "$service"
need_tools " (tools/deps.sh)" curl brotli tar sha256sum
make_work install-bench

echo "generating the tree and its package in $work"
mkdir -p "$work/release/packages"
"$driver" make-tree "$work/tree" >/dev/null
"$driver" make-tar "$work/tree" "$work/package.tar" >/dev/null
package=$work/release/packages/host.pkg
"$driver" make-indexed "$work/package.tar" "$package" 1 >/dev/null
rm -rf "$work/tree" "$work/package.tar"
sha=$(sha256sum "$package" | cut -d' ' -f1)
size=$(stat -c %s "$package")
cat >"$work/release/manifest.json" <<EOF
{"full":{"host_version":[1,0,0],"package_sha256":"$sha","package_size":$size,
"url":"{base}packages/host.pkg"},"deltas":[],"modules":{},"required_modules":[],
"metadata_version":1,"required_update":true}
EOF
echo "package $((size >> 20)) MiB; $(nproc) CPUs"

unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy='*' NO_PROXY='*'
start_service "$service" "$work/release" --port 0

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

install_once() {
  "$bootstrap" --no-gui "$work/root" mardelle "$base" >"$work/stdout" 2>"$work/stderr" || {
    echo "updater_bootstrap failed:" >&2
    cat "$work/stderr" >&2
    exit 1
  }
  [[ $(cat "$work/stdout") == app-1.0.0 ]] || { echo "unexpected output: $(cat "$work/stdout")" >&2; exit 1; }
}
baseline_once() {
  curl -s -o "$work/pkg" "${base}packages/host.pkg"
  sha256sum "$work/pkg" >/dev/null
  mkdir "$work/extracted"
  brotli -dc "$work/pkg" | tar -x -C "$work/extracted"
  find "$work/extracted" -type f -print0 | xargs -0 sha256sum >/dev/null
}

first=() pair=()
for round in $(seq "$rounds"); do
  rm -rf "$work/root" "$work/pkg" "$work/extracted"
  sync
  cat "$package" >/dev/null
  start=$(now)
  install_once
  first+=("$(since "$start")")
  rm -rf "$work/pkg" "$work/extracted"
  sync
  start=$(now)
  baseline_once
  pair+=("$(since "$start")")
  echo "round $round: first install ${first[-1]} s; curl, sha256sum, brotli -dc | tar -x, sha256sum ${pair[-1]} s"
done
rm -rf "$work/pkg" "$work/extracted"

nothing=() fetch=()
for _ in $(seq "$runs"); do
  start=$(now)
  install_once
  nothing+=("$(since "$start")")
  start=$(now)
  curl -s -o /dev/null "${base}distributions/app/manifests/latest"
  fetch+=("$(since "$start")")
done
echo "load: $(uptime | sed 's/.*load average: //'); $(nproc) CPUs"

best() { printf '%s\n' "$@" | sort -n | head -1; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
first_best=$(best "${first[@]}")
pair_best=$(best "${pair[@]}")
nothing_median=$(median "${nothing[@]}")
fetch_median=$(median "${fetch[@]}")
printf '%-52s %8s\n' "first install, best of $rounds" "$first_best s"
printf '%-52s %8s\n' "curl; sha256sum; brotli -dc | tar -x; sha256sum" "$pair_best s"
printf '%-52s %8s\n' "nothing to install, median of $runs" "$nothing_median s"
printf '%-52s %8s\n' "manifest fetch with curl, median of $runs" "$fetch_median s"
echo "BENCH install.first_install.wall $first_best s"
echo "BENCH install.curl_brotli_tar_sha256sum.wall $pair_best s"
echo "BENCH install.first_install.ratio $(ratio "$first_best" "$pair_best") x <= 0.7 x baseline"
echo "BENCH install.nothing_to_install.wall $nothing_median s"
echo "BENCH install.manifest_fetch.wall $fetch_median s"
echo "BENCH install.nothing_to_install.over_fetch" \
  "$(awk -v a="$nothing_median" -v b="$fetch_median" 'BEGIN { printf "%.3f", a - b }') s <= 0.050 s"
