#!/usr/bin/env bash
# The window's command bridge in the real GTK shell under a virtual X display:
# the application page's call is answered, and a call from the top frame at
# about:blank or from a page of another origin is refused without reaching
# the program (orvel_window_origin_check, beside the program, runs the cases).
set -euo pipefail
app="$1"
check="$(dirname "$app")/orvel_window_origin_check"
source "$(dirname "$0")/support.sh"
needs_gtk_shell "$app"
[[ -x $check ]] || fail "$check is missing (build the orvel_tests target)"
start_xvfb

code=0
HOME="$work" TMPDIR="$work" timeout 120 "$check" >"$work/cases.txt" 2>"$work/check.log" || code=$?
cat "$work/cases.txt"
[[ $code == 0 ]] || fail "the check ended with $code: $(cat "$work/cases.txt")"
for case in app blank foreign-origin foreign; do
  grep -q "^$case: ok" "$work/cases.txt" || fail "no passing case \"$case\""
done
kill "$xvfb_pid" 2>/dev/null || true
echo "window origin test: ok"
