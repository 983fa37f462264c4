# What the benchmark scripts that run the local update service share; sourced
# by them (after `cd` to the repository), not run on its own.

# need_built TARGETS PROGRAM...: every program must be built; otherwise says
# which targets to build (in the build directory $build) and exits.
need_built() {
  local targets=$1 program
  shift
  for program in "$@"; do
    if [[ ! -x $program ]]; then
      echo "missing $program: cmake --build $build --target $targets" >&2
      exit 1
    fi
  done
}

# need_tools HINT TOOL...: every tool must be on the PATH; otherwise prints
# "missing TOOL" followed by HINT and exits.
need_tools() {
  local hint=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool$hint" >&2; exit 1; }
  done
}

# make_work NAME: sets `work` to a new temporary directory under $TMPDIR,
# removed at exit together with the update service, if one was started.
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  service_pid=
  trap cleanup EXIT
}
cleanup() {
  if [[ -n $service_pid ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# start_service SERVICE RELEASE_DIR [ARG...]: starts the local update service
# on 127.0.0.1 over RELEASE_DIR, without proxy variables, with its log in
# $work/service.log; waits for its port and sets `service_pid` and `base`
# (its root URL, ending in "/").
start_service() {
  local service=$1 release=$2
  shift 2
  env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    "$service" --root "$release" "$@" --port-file "$work/port" 2>"$work/service.log" &
  service_pid=$!
  for _ in $(seq 100); do
    [[ -s $work/port ]] && break
    sleep 0.1
  done
  [[ -s $work/port ]] || { echo "the update service did not start:" >&2; cat "$work/service.log" >&2; exit 1; }
  base=http://127.0.0.1:$(cat "$work/port")/
}
