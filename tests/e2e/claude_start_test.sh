#!/usr/bin/env bash
# POST /v1/orvel/claude/start through the real server: on this system's own
# desktop Claude Desktop isn't installed (503); on the fake desktop a scripted
# Claude Desktop is found at once when open, or started and waited for.
set -euo pipefail
app="$1"
scenario_app="${2:-}"
source "$(dirname "$0")/support.sh"
[[ -x $scenario_app ]] || fail "the scenario program is missing"

source "$(dirname "$0")/desktop_scenario.sh"

start_claude() { call POST /v1/orvel/claude/start; }

run real "$app"
answer=$(start_claude)
[[ $answer == '503 {"error":{"message":"Claude Desktop isn'"'"'t installed","type":"orvel_desktop"}}' ]] \
  || fail "real desktop: $answer"

printf '{"claude": {"open": true, "chats": [{"title": "Plan"}]}}' >"$work/open.json"
run open "$scenario_app" --scenario "$work/open.json"
answer=$(start_claude)
[[ $answer == '200 {"started":true}' ]] || fail "open: $answer"
echo state >&$to_app
within 50 grep -q '"launched":\[\]' "$work/open.out" || fail "open: Claude Desktop was started again: $(cat "$work/open.out")"

printf '{"claude": {"open": false, "install": "package", "appears_after_ms": 300}}' >"$work/start.json"
run start "$scenario_app" --scenario "$work/start.json"
answer=$(start_claude)
[[ $answer == '200 {"started":true}' ]] || fail "start: $answer"
echo state >&$to_app
within 50 grep -q '"launched":\["app Claude_pzs8sxrjxfjjc!Claude"\]' "$work/start.out" \
  || fail "start: not launched by its app id: $(cat "$work/start.out")"
grep -q '"claude":{[^}]*"open":true' "$work/start.out" || fail "start: no window: $(cat "$work/start.out")"

printf '{"claude": {"open": false, "install": "none"}}' >"$work/none.json"
run none "$scenario_app" --scenario "$work/none.json"
answer=$(start_claude)
[[ $answer == "503 "*"Claude Desktop isn't installed"* ]] || fail "none: $answer"
echo "Claude Desktop start route: ok"
