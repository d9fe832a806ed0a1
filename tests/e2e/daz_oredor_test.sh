#!/usr/bin/env bash
# GET /v1/orvel/gpt/screen and POST /v1/orvel/gpt/action through the real
# server: on this system's own desktop both give their honest error (503,
# 409); on the fake desktop Codex is started, its window read, and the phone's
# actions reach it (typing, the draft check, sending, scrolling, refusals).
set -euo pipefail
app="$1"
scenario_app="${2:-}"
source "$(dirname "$0")/support.sh"
[[ -x $scenario_app ]] || fail "the scenario program is missing"
command -v curl >/dev/null || fail "curl is missing"

# launch NAME PROGRAM [ARGS...]: headless in a HOME of its own, access code
# "e2e-code", relay bridge off; sets $port and $to_app (its standard input).
launch() {
  local name=$1; shift
  test_settings "$work/$name"
  printf '{"port": %s, "use_bridge": false, "access_code": "e2e-code"}' "$port" \
    >"$work/$name/.config/com.quarn.orvel.desktop/settings.json"
  mkfifo "$work/$name.in"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/$name" TMPDIR="$work/$name" "$@" <"$work/$name.in" \
    >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
  exec {to_app}>"$work/$name.in"
  within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "$name: the server did not start"
}

# call METHOD PATH [BODY] [AUTH]: prints "STATUS BODY"; the body is also left in $work/body.
call() {
  local auth=${4-Bearer e2e-code}
  curl -s -m 40 -o "$work/body" -w '%{http_code}' -X "$1" -H "Authorization: $auth" \
    -H 'Content-Type: application/json' ${3:+--data-binary "$3"} "http://127.0.0.1:$port$2"
  echo " $(cat "$work/body")"
}

# action NODE_TEXT ACTION [INPUT]: an action body for a node of $work/screen.
action() {
  python3 - "$work/screen" "$@" <<'EOF'
import json, sys
screen = json.load(open(sys.argv[1]))
node = next(n for n in screen["nodes"] if n["text"] == sys.argv[2])
body = {"window": screen["window"], "id": node["id"], "role": node["role"], "text": node["text"],
        "action": sys.argv[3]}
if len(sys.argv) > 4: body["input"] = sys.argv[4]
print(json.dumps(body))
EOF
}

# state: the fake desktop's state line, once it has been printed.
state() {
  local lines
  lines=$(wc -l <"$work/fake.out")
  echo state >&$to_app
  within 50 bash -c "[[ \$(wc -l <'$work/fake.out') -gt $lines ]]" || fail "no state from the scenario program"
  tail -n 1 "$work/fake.out"
}

honest='"error":{"message":"Open ChatGPT Desktop on your PC, and keep Windows unlocked.","type":"orvel_desktop"}'
launch real "$app"
answer=$(call GET /v1/orvel/gpt/screen)
[[ $answer == "503 {$honest}" ]] || fail "real desktop, screen: $answer"
answer=$(call POST /v1/orvel/gpt/action '{"action": "click"}')
[[ $answer == "409 {$honest}" ]] || fail "real desktop, action: $answer"
# Who calls is looked at before the body: a stranger's bad body gets 401, the phone's 400.
answer=$(call POST /v1/orvel/gpt/action 'click it' '')
[[ $answer == 401* ]] || fail "real desktop, stranger's bad body: $answer"
answer=$(call POST /v1/orvel/gpt/action 'click it')
[[ $answer == "400 Failed to parse the request body as JSON"* ]] || fail "real desktop, bad body: $answer"
answer=$(call GET /v1/orvel/gpt/screen '' 'Bearer wrong')
[[ $answer == 401* ]] || fail "real desktop, wrong code: $answer"

cat >"$work/fake.json" <<'EOF'
{"gpt": [{"app": "chatgpt"},
         {"app": "codex", "open": false, "appears_after_ms": 300,
          "messages": ["one", "two", "three", "four", "five"]}]}
EOF
launch fake "$scenario_app" --scenario "$work/fake.json"
answer=$(call GET /v1/orvel/gpt/screen)
[[ $answer == "200 "* ]] || fail "fake: screen: $answer"
cp "$work/body" "$work/screen"
python3 - "$work/screen" <<'EOF' || fail "fake: the snapshot isn't Codex's: $(cat "$work/screen")"
import json, sys
screen = json.load(open(sys.argv[1]))
texts = [n["text"] for n in screen["nodes"]]
assert screen["context"] == "GPT-5 Codex\nTrip plan", screen["context"]
assert "Close" not in texts and "API key" not in texts and "one" not in texts, texts
box = next(n for n in screen["nodes"] if n["text"] == "Do anything")
assert box["role"] == "edit" and box["value"] == "", box
EOF
grep -q '"app":"codex","draft":"","menu_open":false,"new_chats":0,"open":true' <<<"$(state)" \
  || fail "fake: Codex did not open: $(tail -n 1 "$work/fake.out")"

message='Plan a weekend in Porto'
answer=$(call POST /v1/orvel/gpt/action "$(action 'Do anything' type "$message")")
[[ $answer == '200 {"ok":true}' ]] || fail "fake: type: $answer"
grep -q "\"draft\":\"$message\"" <<<"$(state)" || fail "fake: no draft: $(tail -n 1 "$work/fake.out")"
answer=$(call POST /v1/orvel/gpt/action "$(action 'Do anything' send 'again')")
[[ $answer == '409 {"error":{"message":"There is already a draft on your PC. Send or clear it there first.","type":"orvel_desktop"}}' ]] \
  || fail "fake: send over a draft: $answer"
answer=$(call POST /v1/orvel/gpt/action "$(action 'Send prompt' click)")
[[ $answer == '200 {"ok":true}' ]] || fail "fake: click: $answer"
answer=$(call POST /v1/orvel/gpt/action "$(action '' up)")
[[ $answer == '200 {"ok":true}' ]] || fail "fake: scroll: $answer"
grep -q "\"app\":\"codex\",\"draft\":\"\",[^}]*\"scroll_offset\":1,[^}]*\"sent\":\[\"$message\"\]" <<<"$(state)" \
  || fail "fake: not sent or not scrolled: $(tail -n 1 "$work/fake.out")"

answer=$(call POST /v1/orvel/gpt/action "$(action 'New chat' click | sed 's/"window": "[0-9-]*"/"window": "1"/')")
[[ $answer == '409 {"error":{"message":"The GPT window changed. Refresh and try again.","type":"orvel_desktop"}}' ]] \
  || fail "fake: another window: $answer"
echo "DAZ Oredor routes: ok"
