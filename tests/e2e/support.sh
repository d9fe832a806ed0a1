# Shared by the end-to-end scripts: a private network, a work folder,
# children that are killed at the end whatever happened, and bounded waits.
# A script sources it first thing, with its own arguments.

# The program listens on every address of the machine and has no setting to
# keep to loopback. Where the system allows it, each script therefore runs in
# a network namespace of its own whose only address is 127.0.0.1; elsewhere
# the program still listens on a free port of its own, never on 8787.
if [[ -z ${ORVEL_E2E_LOOPBACK_ONLY:-} ]] && command -v ip >/dev/null && unshare -rn true 2>/dev/null; then
  exec env ORVEL_E2E_LOOPBACK_ONLY=1 unshare -rn bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

work="$(mktemp -d)"
# The program's folders follow HOME alone, never the runner's own.
unset APPDATA XDG_CONFIG_HOME LOCALAPPDATA XDG_DATA_HOME
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }

# Waits up to $1 tenths of a second for the command after it to succeed.
within() {
  local tenths=$1; shift
  for ((i = 0; i < tenths; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  "$@"
}

# Waits up to 15 s for child $1 to end; sets $code to its exit code.
wait_for_end() {
  within 150 bash -c "! kill -0 $1 2>/dev/null" || fail "the program did not stop"
  code=0
  wait "$1" || code=$?
}

# A port on 127.0.0.1 that nobody listens on: the system picks it for a
# socket that is closed again at once.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A settings.json under HOME=$1 with a free port (set in $port) and the relay
# bridge off, so that the program reaches for no relay: tests talk to nothing
# but loopback.
test_settings() {
  port=$(free_port) || fail "no free port"
  mkdir -p "$1/.config/com.quarn.orvel.desktop"
  printf '{"use_bridge": false, "port": %s}' "$port" >"$1/.config/com.quarn.orvel.desktop/settings.json"
}

# Starts the program $1 headless with HOME=$2 on a free port (set in $port)
# with the relay bridge off and the access code "e2e-code", temporary files in
# $work; waits until it listens and sets $pid. Its errors go to $work/app.log.
start_headless_app() {
  local data="$2/.config/com.quarn.orvel.desktop"
  port=$(free_port) || fail "no free port"
  mkdir -p "$data"
  printf '{"port": %s, "use_bridge": false, "access_code": "e2e-code"}' "$port" >"$data/settings.json"
  start_app "$1" "$2"
}

# Starts the program $1 headless with HOME=$2, whose settings already name
# $port (a script that restarts it over one home); waits until it listens and
# sets $pid. Its errors are added to $work/app.log.
start_app() {
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$2" TMPDIR="$work" "$1" 2>>"$work/app.log" &
  pid=$!
  pids+=($pid)
  within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "the server did not start"
}

# Stops the program started last, as the system would, and waits for its end.
stop_app() {
  kill -TERM "$pid"
  wait_for_end "$pid"
}

# Starts the window's channel served on loopback (orvel_ui_host, $1), which
# runs the program with HOME=$2 (whose settings name $port) and the programs
# in $work/bin first on PATH; waits until both listen and sets $pid,
# $host_url and $host_token. It runs until it is killed.
start_ui_host() {
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$2" TMPDIR="$work" PATH="$work/bin:$PATH" "$1" \
    >"$work/host.out" 2>>"$work/app.log" &
  pid=$!
  pids+=($pid)
  within 100 grep -q '"token"' "$work/host.out" || fail "the window's channel did not open"
  host_url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$work/host.out")
  host_token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$work/host.out")
  within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "the server did not start"
}

# invoke COMMAND [ARGS]: the window's answer to a command sent through the
# channel start_ui_host opened, {"value":…} or {"error":…}.
invoke() {
  local args='{}'
  [[ $# -gt 1 ]] && args=$2
  curl -s -m 60 -H "x-orvel-host-token: $host_token" -H "Content-Type: application/json" \
    --data-binary '{"command":"'"$1"'","args":'"$args"'}' "${host_url}__host/invoke"
}

# True in a network namespace that this test made: nothing but loopback is
# there yet. Scripts that give themselves private addresses check it first,
# so that they never touch the machine's own networks.
in_own_network() {
  [[ -z $(ip -o link show | grep -v ': lo:') ]]
}

# The desktop tests need the window and the tray; a build without the GTK
# shell (ORVEL_WITH_GTK=OFF) has neither, so they are skipped there even
# under CI.
needs_gtk_shell() {
  # The window lives in a module beside the program, loaded when a display exists.
  [[ -f "$(dirname "$1")/orvel-desktop-gtk.so" ]] && return 0
  echo "SKIPPED: this build has no GTK shell (ORVEL_WITH_GTK=OFF)"
  exit 77
}

# A test that needs something this machine lacks is skipped (exit 77), but
# not under CI, which installs everything the tests need.
skip() {
  [[ ${CI:-} == true ]] && fail "$*"
  echo "SKIPPED: $*"; exit 77
}

# Starts a virtual X display (Xvfb picks a free one and writes its number to
# fd 3) and points DISPLAY at it; sets $xvfb_pid.
start_xvfb() {
  command -v Xvfb >/dev/null || skip "Xvfb is not installed (scripts/install-deps installs it)"
  command -v xdotool >/dev/null || fail "xdotool is missing (scripts/install-deps installs it)"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  pids+=($xvfb_pid)
  within 100 test -s "$work/display" || skip "Xvfb could not start: $(tail -n 3 "$work/xvfb.log")"
  export DISPLAY=":$(head -n1 "$work/display")"
  unset WAYLAND_DISPLAY
}

