#!/usr/bin/env bash
# The real program under a virtual X display: its window titled
# "Orvel Desktop" appears and a screenshot shows its Connected page painted by
# the page's own script, the page's first command is answered, closing hides
# the window, a second start brings it back, --minimized starts hidden, a
# stop signal ends it with code 0, and GDK never complains.
set -euo pipefail
app="$1"
checker="$(cd "$(dirname "$0")" && pwd)/window_painted.py"
source "$(dirname "$0")/support.sh"
needs_gtk_shell "$app"
test_settings "$work"
start_xvfb

visible_window() { xdotool search --onlyvisible --name '^Orvel Desktop$' >/dev/null 2>&1; }
no_visible_window() { ! visible_window; }

start() {  # start LOG ARGS...
  local log=$1; shift
  HOME="$work" TMPDIR="$work" "$app" "$@" 2>"$work/$log" &
  pids+=($!)
}

stop_with_zero() {  # the shell's exit, asked for by a stop signal
  kill -TERM "$1"
  wait_for_end "$1"
  [[ $code == 0 ]] || fail "the program ended with $code"
}

has_ctypes() { command -v python3 >/dev/null && python3 -c "import ctypes" 2>/dev/null; }

# A screenshot of the window shows the Connected page: the dark side menu with
# its entry marked by the page's script, and text on the black main panel.
painted() {
  local win
  win=$(xdotool search --onlyvisible --name '^Orvel Desktop$' | head -n1)
  [[ -n $win ]] && python3 "$checker" "$win" "$work/window.ppm" >"$work/painted.txt" 2>&1
}

# The page asks for the logs only once the answer to its state request came
# back: a failed get_logs (no such command yet) or a drawn state line (yellow
# "Online") shows that the answer reached the page.
answered() {
  grep -q "command get_logs failed" "$work/$1" || grep -q "state line drawn" "$work/painted.txt"
}

painted_and_answered() { painted && answered run.log; }

second_start() {
  HOME="$work" TMPDIR="$work" timeout 15 "$app" 2>"$work/second.log" || fail "second copy ended with $?"
}

# Closing through the window manager's protocol; only where a Python with
# ctypes is at hand to send it.
close_window() {
  local win
  win=$(xdotool search --onlyvisible --name '^Orvel Desktop$' | head -n1)
  python3 - "$win" <<'PY'
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
d = x.XOpenDisplay(None)
ev = Event()
ev.xclient.type = 33  # ClientMessage
ev.xclient.window = int(sys.argv[1])
ev.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
ev.xclient.format = 32
ev.xclient.l[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(d, int(sys.argv[1]), 0, 0, ctypes.byref(ev))
x.XFlush(d)
PY
}

# 1. A normal start shows the window, and its page gets an answer.
start run.log
app_pid=${pids[-1]}
within 300 visible_window || fail "no visible window titled \"Orvel Desktop\""
if has_ctypes; then
  within 300 painted || fail "the Connected page did not paint: $(cat "$work/painted.txt")"
  within 300 painted_and_answered || fail "the page's first command was not answered"
else
  echo "note: no python3 with ctypes here; the screenshot check is left out"
  within 300 grep -q "command get_logs failed" "$work/run.log" || fail "the page's first command was not answered"
fi
grep -q "no display" "$work/run.log" && fail "ran headless although a display was there"

# 2. Closing only hides the window.
if has_ctypes; then
  close_window
  within 100 no_visible_window || fail "closing did not hide the window"
  kill -0 "$app_pid" 2>/dev/null || fail "closing the window ended the program"
else
  echo "note: no python3 with ctypes here; the close check is left out"
  xdotool search --onlyvisible --name '^Orvel Desktop$' windowunmap >/dev/null
  within 50 no_visible_window || fail "could not hide the window for the hand-over check"
fi

# 3. A second start brings the hidden window back and ends with 0.
second_start
within 100 visible_window || fail "a second start did not bring the window back"
kill -0 "$app_pid" 2>/dev/null || fail "the first copy ended"

# 4. A stop signal goes through the shell's exit: code 0.
stop_with_zero "$app_pid"

# 5. --minimized: the page runs but no window shows until a second start.
# Once the page has loaded and its script has run, start-up is over: a window
# that shows by itself has shown by then.
start minimized.log --minimized
min_pid=${pids[-1]}
within 300 grep -qs "the window's page has loaded" "$work/minimized.log" || fail "the page of a --minimized copy did not load"
no_visible_window || fail "--minimized showed the window"
second_start
within 100 visible_window || fail "a second start did not show the window of a --minimized copy"
if has_ctypes; then
  within 300 painted || fail "the page of a --minimized copy did not paint: $(cat "$work/painted.txt")"
fi
stop_with_zero "$min_pid"

# GTK's complaints are faults of ours too.
grep -l "Gdk-CRITICAL" "$work"/*.log && fail "the program printed a Gdk-CRITICAL"

kill "$xvfb_pid" 2>/dev/null || true
echo "desktop smoke test: ok"
