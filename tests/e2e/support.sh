# Shared by the end-to-end scripts: a work folder, children that are killed
# at the end whatever happened, and bounded waits.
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

# A settings.json under HOME=$1 that turns the relay bridge off, so that the
# program reaches for no relay: tests talk to nothing but loopback.
relay_off() {
  mkdir -p "$1/.config/com.quarn.orvel.desktop"
  printf '{"use_bridge": false}' >"$1/.config/com.quarn.orvel.desktop/settings.json"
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

# Sets $port to a TCP port on 127.0.0.1 that nothing listens on (never 8787).
free_port() {
  port=""
  for _ in $(seq 50); do
    local p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; return 0; fi
  done
  fail "no free port found"
}
