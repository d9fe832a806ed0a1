#!/usr/bin/env bash
# The tray icon on a classic notification area under a virtual X display:
# --minimized keeps the window hidden through start-up, a left click shows
# it, a right click opens the menu, and its quit item ends the program with
# code 0, with no complaint from GDK on the way.
set -euo pipefail
app="$1"
source "$(dirname "$0")/support.sh"
needs_gtk_shell "$app"
test_settings "$work"
command -v trayer >/dev/null || skip "trayer is not installed (scripts/install-deps installs it)"
start_xvfb
# No session bus: no status-notifier host, so the icon sits in the XEmbed tray.
unset DBUS_SESSION_BUS_ADDRESS

trayer --edge top --align right --widthtype request --height 32 >"$work/trayer.log" 2>&1 &
pids+=($!)
within 150 xdotool search --class trayer >/dev/null || fail "the tray did not start"

HOME="$work" TMPDIR="$work" "$app" --minimized 2>"$work/app.log" &
app_pid=$!
pids+=($app_pid)

visible_window() { xdotool search --onlyvisible --name '^Orvel Desktop$' >/dev/null 2>&1; }
# The icon: the program's one shown window that isn't the main window.
icon_window() {
  local win
  for win in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
    [[ $(xdotool getwindowname "$win" 2>/dev/null) != "Orvel Desktop" ]] && { echo "$win"; return 0; }
  done
  return 1
}
page_loaded() { grep -qs "the window's page has loaded" "$work/app.log"; }
# Start-up is over once the icon sits in the tray and the window's page has
# loaded (its script has run): a window that shows by itself has shown by then.
within 150 icon_window >/dev/null || fail "the tray icon did not appear"
within 300 page_loaded || fail "the window's page did not load"
visible_window && fail "--minimized showed the window"

# The middle of the icon, in screen coordinates.
read -r x y < <(xdotool getwindowgeometry --shell "$(icon_window)" |
  awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2} END{print x+int(w/2), y+int(h/2)}')

xdotool mousemove "$x" "$y" click 1
within 100 visible_window || fail "a left click on the icon did not show the window"

xdotool mousemove "$x" "$y" click 3
sleep 0.5
xdotool key Down Down Return   # the second item: "Quit (stops answering the phone)"
wait_for_end "$app_pid"
[[ $code == 0 ]] || fail "quitting from the tray ended the program with $code"
# Docking the icon once left GDK complaining on every start.
grep -q "Gdk-CRITICAL" "$work/app.log" && fail "the program printed a Gdk-CRITICAL"
echo "tray: left click shows the window, the menu's quit item ends with 0"
