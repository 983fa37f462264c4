#!/usr/bin/env bash
# What the Orca screen reader says while the setup window installs: a first
# run that pauses on a corrupt package, Tab over the two buttons, Retry, and
# the run that completes. Prints every utterance in order, with the keys the
# script pressed between them.
#
#   tools/orca_transcript.sh [build-dir]     (default: build)
#
# Everything runs privately: Xvfb, a session bus (dbus-run-session) with the
# accessibility bus launcher, speech-dispatcher whose only output module
# appends each utterance to a file, Orca with a debug log, and the local
# update service. Installs orca and speech-dispatcher with apt-get when they
# are missing (as root). Keeps its directory when ORCA_TRANSCRIPT_KEEP=1.
set -euo pipefail
cd "$(dirname "$0")/.."

die() {
  echo "orca_transcript: $*" >&2
  exit 1
}

if [[ -z ${ORCA_TRANSCRIPT_SESSION:-} ]]; then
  build=${1:-build}
  if ! command -v orca >/dev/null || ! command -v speech-dispatcher >/dev/null; then
    ((EUID == 0)) || die "orca and speech-dispatcher are missing (apt-get install orca speech-dispatcher)"
    apt-get install -y --no-install-recommends orca speech-dispatcher >/dev/null
  fi
  for tool in Xvfb dbus-run-session xdotool gdbus /usr/libexec/at-spi-bus-launcher; do
    command -v "$tool" >/dev/null || die "missing $tool (tools/deps.sh installs it)"
  done
  [[ -f $build/CMakeCache.txt ]] || die "no build in $build (configure it first, see README)"
  cmake --build "$build" -j "${BUILD_JOBS:-4}" \
    --target updater_bootstrap local_update_service_bin make_demo_release >/dev/null ||
    die "the build failed"
  build=$(cd "$build" && pwd)
  # A private session bus for everything below; no variable of the caller's
  # desktop reaches it.
  exec env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR \
    -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    ORCA_TRANSCRIPT_SESSION="$build" dbus-run-session -- "$0"
fi

build=$ORCA_TRANSCRIPT_SESSION
work=$(mktemp -d "${TMPDIR:-/tmp}/orca-transcript.XXXXXX")
pids=()
# Ends one of the processes started here; Orca does not always end on
# SIGTERM, so it gets SIGKILL after five seconds.
stop() {
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    grep -qs '^State:[[:space:]]*[^Z]' "/proc/$pid/status" || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop "${pids[i]}"; done
  if [[ ${ORCA_TRANSCRIPT_KEEP:-} == 1 ]]; then
    echo "kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export XDG_RUNTIME_DIR=$work/run GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_CONFIG_HOME/speech-dispatcher/modules" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Every utterance as it starts ("<id> <text>") and the ids of those spoken to
# the end; the script's own notes go in as "- <text>".
spoken=$work/started
finished=$work/finished
: >"$spoken"
echo - >"$finished"

# Waits for an extended regular expression in a file (a line Orca spoke, a
# line of a log); the deadline only guards against a hang.
wait_for() {
  local pattern=$1 file=$2 what=$3
  for _ in $(seq 1200); do
    grep -Eq -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "--- transcript so far:" >&2
  cat "$spoken" >&2
  die "timed out waiting for $what"
}
note() { printf -- '- %s\n' "$*" >>"$spoken"; }
# Waits until Orca has finished speaking and said nothing new for a while.
settle() {
  local before now=-1
  while :; do
    before=$now
    sleep 1.5
    pgrep -f "^/bin/sh $work/say" >/dev/null && continue
    now=$(wc -l <"$spoken")
    ((now == before)) && return 0
  done
}

# The display; Xvfb writes its number to descriptor 9.
Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp -noreset 9>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for '^[0-9]+$' "$work/display" "Xvfb"
export DISPLAY=:$(head -n 1 "$work/display")

# The accessibility bus, with a screen reader marked as running.
/usr/libexec/at-spi-bus-launcher >"$work/launcher.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.a11y.Bus 2>/dev/null | grep -q true && break
  sleep 0.1
done
for flag in IsEnabled ScreenReaderEnabled; do
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.freedesktop.DBus.Properties.Set org.a11y.Status "$flag" '<true>' >/dev/null
done

# Speech: one output module, which writes each utterance to the transcript;
# the sound goes to ALSA's null device.
cat >"$HOME/.asoundrc" <<'EOF'
pcm.!default { type null }
EOF
cat >"$XDG_CONFIG_HOME/speech-dispatcher/speechd.conf" <<EOF
LogLevel 3
LogDir "$work"
AudioOutputMethod "alsa"
AddModule "transcript" "sd_generic" "transcript.conf"
DefaultModule transcript
DefaultLanguage "en"
EOF
# An utterance takes as long as a voice at about 150 words a minute would;
# one that Orca interrupts is killed before it is marked finished.
cat >"$work/say" <<EOF
#!/bin/sh
printf '%s %s\\n' "\$\$" "\$1" >>"$spoken"
sleep "\$(awk -v n="\${#1}" 'BEGIN { print 0.3 + n / 14 }')"
printf '%s\\n' "\$\$" >>"$finished"
EOF
chmod +x "$work/say"
cat >"$XDG_CONFIG_HOME/speech-dispatcher/modules/transcript.conf" <<EOF
GenericExecuteSynth "exec $work/say \\'\$DATA\\'"
AddVoice "en" "MALE1" "transcript"
GenericLanguage "en" "en" "utf-8"
EOF
speech-dispatcher -s -t 0 >"$work/speechd.out" 2>&1 &
pids+=($!)

orca --replace --debug-file="$work/orca-debug.out" >"$work/orca.out" 2>&1 &
pids+=($!)
wait_for 'Screen reader on' "$spoken" "Orca to start"

# The update service: 1.0.0 with its module, the manifest and the packages
# sent slowly; the host package's first two answers (both tries of the first
# run) are corrupt, so the first run pauses.
"$build/tests/demo/make_demo_release" --out "$work/release" --current 1.0.0 >/dev/null
"$build/tests/update_service/local_update_service" --root "$work/release" --port 0 \
  --port-file "$work/port" --slow /distributions/app/manifests/latest \
  --slow /packages/app-1.0.0-full.pkg \
  --slow /packages/spellcheck-1-full.pkg --corrupt /packages/app-1.0.0-full.pkg=2 \
  2>"$work/service.log" &
pids+=($!)
wait_for '^[0-9]+$' "$work/port" "the update service"
url="http://127.0.0.1:$(cat "$work/port")/"

note "updater_bootstrap starts"
"$build/src/updater_bootstrap" "$work/root" mardelle "$url" >"$work/stdout" 2>"$work/stderr" &
program=$!
pids+=("$program")
wait_for 'Installation failed: ' "$work/stderr" "the first run to fail"
settle
window=$(xdotool search --sync --name '^Quillar Setup$' | head -n 1)
for key in Tab Tab; do
  note "key $key"
  xdotool windowfocus --sync "$window" key "$key"
  settle
done
note "key Return (Retry)"
xdotool windowfocus --sync "$window" key Return
status=0
wait "$program" || status=$?
note "updater_bootstrap exited with status $status; standard output: $(cat "$work/stdout")"
settle

if [[ -n ${ORCA_TRANSCRIPT_DEBUG:-} ]]; then cp "$work/orca-debug.out" "$ORCA_TRANSCRIPT_DEBUG"; fi

# The transcript: what Orca said, in order, an utterance cut off by the next
# one marked so; the script's actions in brackets. Only what was said to the
# end counts as heard.
awk 'NR == FNR { done[$1] = 1; next }
  /^- / { print "    [" substr($0, 3) "]"; next }
  { id = $1; text = substr($0, length(id) + 2)
    if (id in done) { print "  " text; print text > heard } else print "  " text "   (cut off)" }' \
  heard="$work/heard" "$finished" "$spoken"

# What a listener must have heard, in this order.
expected=("Quillar Setup" "Checking for updates" "Downloading update" "percent"
  "Installation paused" "couldn.t install Quillar" "Retry" "Cancel" "Retry"
  "Checking for updates" "Starting")
touch "$work/heard"
line=0
missing=()
for phrase in "${expected[@]}"; do
  found=$(tail -n +$((line + 1)) "$work/heard" | grep -En -m 1 -- "$phrase" |
    cut -d: -f1 || true)
  if [[ -z $found ]]; then
    missing+=("$phrase")
  else
    line=$((line + found))
  fi
done
if ((${#missing[@]} > 0)); then
  printf 'not heard in order:' >&2
  printf ' "%s"' "${missing[@]}" >&2
  echo >&2
  exit 1
fi
echo "heard in order: ${expected[*]}"
