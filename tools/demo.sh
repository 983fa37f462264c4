#!/usr/bin/env bash
# The demo: installs host 1.0.0 with its module from a local update service,
# then updates it to 1.0.1 through the delta packages, and shows what a user
# sees and the install tree.
#
#   tools/demo.sh        (build directory: build-demo, or $DEMO_BUILD_DIR)
#
# Installs what it needs (tools/deps.sh), builds updater_bootstrap, the local
# update service and the release-set maker, and works in a temporary
# directory that is removed at the end. Exits non-zero when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${DEMO_BUILD_DIR:-build-demo}
step() { printf '\n== %s\n' "$*"; }
die() {
  echo "demo: $*" >&2
  exit 1
}

step "Installing the Debian packages the build needs (tools/deps.sh)"
tools/deps.sh

step "Building updater_bootstrap, the local update service and the demo release in $build"
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if ! cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}" \
  --target updater_bootstrap local_update_service_bin make_demo_release >"$build/demo-build.log" 2>&1; then
  tail -n 30 "$build/demo-build.log" >&2
  die "the build failed (whole log: $build/demo-build.log)"
fi
build=$(cd "$build" && pwd)
bootstrap=$build/src/updater_bootstrap
service_bin=$build/tests/update_service/local_update_service
maker=$build/tests/demo/make_demo_release
for program in "$bootstrap" "$service_bin" "$maker"; do
  [[ -x $program ]] || die "missing $program"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quillar-demo.XXXXXX")
service_pid=
cleanup() {
  if [[ -n $service_pid ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
release=$work/release
root=$work/root

step "Writing the release set (1.0.0 current) into $release"
"$maker" --out "$release" --current 1.0.0

step "Starting the local update service on 127.0.0.1"
"$service_bin" --root "$release" --port 0 --port-file "$work/port" 2>"$work/service.log" &
service_pid=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.log" >&2; die "the service ended"; }
  sleep 0.1
done
[[ -s $work/port ]] || die "the service did not report its port"
url="http://127.0.0.1:$(cat "$work/port")/"
echo "serving at $url"

# install EXPECTED: one run of the installer as a user starts it; its
# standard error (progress) shows as it comes, its standard output at the end.
install() {
  local expected=$1 status
  echo "\$ updater_bootstrap --no-gui $root mardelle $url"
  set +e
  env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    -u no_proxy -u NO_PROXY timeout 300 \
    "$bootstrap" --no-gui "$root" mardelle "$url" 2>&1 >"$work/stdout" | sed 's/^/  stderr: /'
  status=${PIPESTATUS[0]}
  set -e
  sed 's/^/  stdout: /' "$work/stdout"
  echo "  exit status $status"
  ((status == 0)) || die "updater_bootstrap failed"
  [[ $(cat "$work/stdout") == "$expected" ]] || die "expected \"$expected\" on standard output"
}

# The tree below the root: directories end in "/", links show their target.
listing() {
  (cd "$root" && find . -mindepth 1 | LC_ALL=C sort | while read -r path; do
    path=${path#./}
    depth=$(tr -cd / <<<"$path" | wc -c)
    indent=$(printf '%*s' $((2 * depth + 2)) '')
    if [[ -L $path ]]; then
      echo "$indent${path##*/} -> $(readlink "$path")"
    elif [[ -d $path ]]; then
      echo "$indent${path##*/}/"
    else
      printf '%s%s  (%s bytes)\n' "$indent" "${path##*/}" "$(stat -c %s "$path")"
    fi
  done)
}

step "First run: a fresh root gets 1.0.0"
install app-1.0.0

step "The install tree under $root"
listing

step "The service now offers 1.0.1 (manifest.json replaced; the service reads it per request)"
cp "$release/manifests/1.0.1.json" "$release/manifest.json.next"
mv "$release/manifest.json.next" "$release/manifest.json"
# The manifest still lists the full 1.0.1 packages; with them withheld, only
# the deltas from 1.0.0 can give the second run its update.
mkdir "$release/withheld"
mv "$release/packages/app-1.0.1-full.pkg" "$release/packages/spellcheck-2-full.pkg" \
  "$release/withheld/"
echo "full packages of 1.0.1 withheld: the update has to come from the deltas"

step "Second run: 1.0.0 is updated to 1.0.1 with the delta packages"
install app-1.0.1

step "The install tree under $root"
listing
echo "\$ $root/app-1.0.1/bin/quillar"
"$root/app-1.0.1/bin/quillar" | sed 's/^/  /'
[[ $("$root/app-1.0.1/bin/quillar") == "Quillar 1.0.1" ]] || die "the patched launcher is wrong"

step "Stopping the service and removing $work"
kill "$service_pid"
wait "$service_pid" || true
service_pid=
echo "demo complete"
