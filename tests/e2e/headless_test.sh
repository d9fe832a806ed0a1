#!/usr/bin/env bash
# Without a display the program runs headless until SIGINT or SIGTERM, says
# so once, ends with code 0, and a second start hands over to it.
set -euo pipefail
app="$1"
source "$(dirname "$0")/support.sh"
test_settings "$work"

start() {  # start LOG ARGS...
  local log=$1; shift
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" TMPDIR="$work" "$app" "$@" 2>"$work/$log" &
  pids+=($!)
}

for sig in INT TERM; do
  start "run-$sig.log"
  pid=${pids[-1]}
  within 100 grep -q "no display" "$work/run-$sig.log" || fail "no headless notice after SIG$sig start"
  within 30 test -S "$work/OrvelDesktopOneCopyOnly.sock" || fail "the running copy does not listen"

  # A second start finds the first, hands over and ends with 0 at once.
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" TMPDIR="$work" timeout 15 "$app" --minimized \
    2>"$work/second.log" || fail "second copy ended with $?"
  kill -0 "$pid" 2>/dev/null || fail "the first copy ended when the second started"
  [[ ! -s "$work/second.log" ]] || fail "the second copy said something"

  sleep 0.5
  kill -0 "$pid" 2>/dev/null || fail "the headless copy did not keep running"
  [[ $(grep -c "no display" "$work/run-$sig.log") -eq 1 ]] || fail "the headless notice is not said exactly once"
  # The window's toolkit is a module that a copy without a display never loads.
  if grep -qE 'libgtk-3|libwebkit2gtk|orvel-desktop-gtk' "/proc/$pid/maps"; then
    fail "the headless copy mapped the window's libraries"
  fi

  kill -"$sig" "$pid"
  wait_for_end "$pid"
  [[ "$code" == 0 ]] || fail "SIG$sig ended the program with $code"
done
echo "headless start, hand-over and stop: ok"
