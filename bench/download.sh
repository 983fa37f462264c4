#!/usr/bin/env bash
# Times the engine's package download (streamed to a file in
# download/incoming, length and SHA-256 checked, fsync'd, renamed into
# download/) of a 1 GiB package of random bytes served by the local update
# service on 127.0.0.1, next to `curl -s -o FILE URL` followed by
# `sha256sum FILE`, in the same run. Since the engine's download ends with an
# fsync, the pair is also shown with `sync FILE` after it. Each is measured
# ROUNDS times (default 2), alternating; the best of each is printed last,
# wall time and CPU time (user and system, of the client side only). The
# service is the same for both and, on a busy machine, often the bottleneck:
# the CPU times then tell the clients apart better than the wall times.
#
#   [ROUNDS=N] [SIZE_MIB=N] bench/download.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build and needs the download_bench and
# local_update_service_bin targets; SIZE_MIB (default 1024) sizes the
# package. Work files (about twice the package) go to a temporary directory
# under $TMPDIR, removed at the end.
# Figures for bench/run.sh: "BENCH download.<row>.wall|cpu <value> s".
# bench-targets: local_update_service_bin
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
rounds=${ROUNDS:-2}
size_mib=${SIZE_MIB:-1024}
driver=$build/bench/download_bench
service=$build/tests/update_service/local_update_service
source bench/lib.sh
need_built "download_bench local_update_service_bin" "$driver" "$service"
need_tools " (tools/deps.sh)" curl sha256sum /usr/bin/time
make_work download-bench

mkdir -p "$work/release/packages"
echo '{}' >"$work/release/manifest.json"
package=$work/release/packages/big.pkg
echo "generating a package of $size_mib MiB of random bytes in $work"
head -c $((size_mib << 20)) /dev/urandom >"$package"
# Also brings the package into the page cache, where the service reads it.
sha=$(sha256sum "$package" | cut -d' ' -f1)

start_service "$service" "$work/release"
url=${base}packages/big.pkg
export no_proxy='*' NO_PROXY='*'

# measure OUT COMMAND...: wall, user and system seconds (children included)
# of the command, appended to the arrays OUT_wall and OUT_cpu.
measure() {
  local -n walls=$1_wall cpus=$1_cpu
  shift
  /usr/bin/time -f '%e %U %S' -o "$work/time.txt" "$@"
  local wall user sys
  read -r wall user sys <"$work/time.txt"
  walls+=("$wall")
  cpus+=("$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')")
}
pair() {
  curl -s -o "$2" "$1"
  sha256sum "$2" | cut -d' ' -f1 >"$3"
}
export -f pair

engine_wall=() engine_cpu=() pair_wall=() pair_cpu=() sync_wall=() sync_cpu=() synced=()
for round in $(seq "$rounds"); do
  rm -rf "$work/root" "$work/curl.pkg"
  mkdir "$work/root"
  sync
  measure engine "$driver" "$url" "$sha" "$work/root" >"$work/engine.txt"
  [[ -f $work/root/download/$sha ]] || { echo "the engine stored no package" >&2; exit 1; }
  rm -rf "$work/root"
  sync
  measure pair bash -c 'pair "$@"' _ "$url" "$work/curl.pkg" "$work/sha.txt"
  [[ $(cat "$work/sha.txt") == "$sha" ]] || { echo "curl fetched other bytes" >&2; exit 1; }
  measure sync sync "$work/curl.pkg"
  synced+=("$(awk -v a="${pair_wall[-1]}" -v b="${sync_wall[-1]}" 'BEGIN { printf "%.2f", a + b }')")
  echo "round $round: engine ${engine_wall[-1]} s, CPU ${engine_cpu[-1]} s ($(cat "$work/engine.txt"));" \
    "curl + sha256sum ${pair_wall[-1]} s, CPU ${pair_cpu[-1]} s; then sync FILE ${sync_wall[-1]} s"
done
echo "load: $(uptime | sed 's/.*load average: //'); $(nproc) CPUs"

best() { printf '%s\n' "$@" | sort -n | head -1; }
printf '%-36s %8s %8s\n' "best of $rounds" "wall s" "CPU s"
printf '%-36s %8s %8s\n' "engine download (fsync included)" "$(best "${engine_wall[@]}")" \
  "$(best "${engine_cpu[@]}")"
printf '%-36s %8s %8s\n' "curl -o; sha256sum" "$(best "${pair_wall[@]}")" "$(best "${pair_cpu[@]}")"
printf '%-36s %8s\n' "curl -o; sha256sum; sync FILE" "$(best "${synced[@]}")"
echo "BENCH download.engine.wall $(best "${engine_wall[@]}") s"
echo "BENCH download.engine.cpu $(best "${engine_cpu[@]}") s"
echo "BENCH download.curl_sha256sum.wall $(best "${pair_wall[@]}") s"
echo "BENCH download.curl_sha256sum.cpu $(best "${pair_cpu[@]}") s"
echo "BENCH download.curl_sha256sum_sync.wall $(best "${synced[@]}") s"
