#!/usr/bin/env bash
# POST /v1/orvel/claude/start through the real server: on this system's own
# desktop Claude Desktop isn't installed (503); on the fake desktop a scripted
# Claude Desktop is found at once when open, or started and waited for.
set -euo pipefail
app="$1"
scenario_app="${2:-}"
source "$(dirname "$0")/support.sh"
[[ -x $scenario_app ]] || fail "the scenario program is missing"

free_port() {
  for _ in $(seq 50); do
    local p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  fail "no free port found"
}

# run NAME PROGRAM [ARGS...]: starts it headless in a HOME of its own on a
# free port with the relay bridge off and the access code "e2e-code".
run() {
  local name=$1; shift
  local home="$work/$name"
  port=$(free_port)
  mkdir -p "$home/.config/com.quarn.orvel.desktop"
  printf '{"port": %s, "use_bridge": false, "access_code": "e2e-code"}' "$port" \
    >"$home/.config/com.quarn.orvel.desktop/settings.json"
  mkfifo "$work/$name.in"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" TMPDIR="$home" "$@" <"$work/$name.in" >"$work/$name.out" \
    2>"$work/$name.log" &
  pids+=($!)
  exec {to_app}>"$work/$name.in"
  within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "$name: the server did not start"
}

start_claude() {  # prints "STATUS BODY"
  curl -s -m 30 -o "$work/body" -w '%{http_code}' -X POST -H "Authorization: Bearer e2e-code" \
    "http://127.0.0.1:$port/v1/orvel/claude/start"
  echo " $(cat "$work/body")"
}

command -v curl >/dev/null || fail "curl is missing"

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
