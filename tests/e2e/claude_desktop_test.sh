#!/usr/bin/env bash
# Claude Desktop from the phone through the real server: messages typed into
# a chat by title and by session id, the repeat guard, a failed delivery,
# rename, stop, the question asked and usage, on the fake desktop; and the
# honest errors of this system's own desktop, which has no Claude Desktop.
set -euo pipefail
app="$1"
scenario_app="${2:-}"
source "$(dirname "$0")/support.sh"
[[ -x $scenario_app ]] || fail "the scenario program is missing"
source "$(dirname "$0")/desktop_scenario.sh"

chat() {  # chat MODEL TEXT [MSG_ID]
  call POST /v1/chat/completions "{\"model\": \"$1\", \"orvel_msg_id\": \"${3:-}\",
    \"messages\": [{\"role\": \"user\", \"content\": \"$2\"}]}"
}
expect() {  # expect WHAT ANSWER EXPECTED: exactly, or as a pattern when it holds "*"
  [[ $2 == "$3" ]] || { [[ $3 == *'*'* && $2 == $3 ]]; } || fail "$1: $2"
}

run real "$app"
expect "real: chat" "$(chat claude-desktop/Plan hi)" \
  '502 {"error":{"message":"Claude Desktop: Claude Desktop isn'"'"'t installed","type":"orvel_desktop"}}'
expect "real: chats" "$(call GET /v1/orvel/claude/chats)" \
  '503 {"error":{"message":"Claude Desktop isn'"'"'t open","type":"orvel_desktop"}}'
expect "real: asking" "$(call GET /v1/orvel/claude/asking)" '200 {"choices":[]}'
expect "real: stop" "$(call POST /v1/orvel/claude/stop '{}')" '502 *"Claude Desktop: Claude Desktop isn'"'"'t open"*'

cat >"$work/desk.json" <<'JSON'
{"claude": {"open": true, "open_chat": "Notes",
  "chats": [{"title": "Plan", "status": "Running"}, {"title": "Notes"}, {"title": "Trip"}],
  "choices": ["Allow once", "Deny"], "question": "Claude wants to run the tests",
  "usage_label": "Usage: Pro", "usage_panel": ["Current session", "45%", "Resets 5 pm"]}}
JSON
run desk "$scenario_app" --scenario "$work/desk.json"
index="$work/desk/.config/Claude/claude-code-sessions/acct/g"
mkdir -p "$index"
printf '{"title": "Trip", "cliSessionId": "sess-1", "lastActivityAt": 7}' >"$index/trip.json"

expect "typed" "$(chat claude-desktop/Plan 'Hello Claude' m1)" '200 {"delivered":true}'
expect "repeat" "$(chat claude-desktop/Plan 'Hello Claude' m1)" '200 *"orvel_repeat":true*'
expect "by session" "$(chat claude-desktop-id/sess-1 'To the trip')" '200 {"delivered":true}'
expect "unknown session" "$(chat claude-desktop-id/nope 'x')" '404 *"That chat isn'"'"'t open on this PC any more."*'
expect "chats" "$(call GET /v1/orvel/claude/chats)" \
  '200 {"chats":[{"id":"sess-1","lastActivity":7,"status":"","title":"Trip"}]}'
expect "asking" "$(call GET /v1/orvel/claude/asking)" \
  '200 {"choices":["Allow once","Deny"],"question":"Claude wants to run the tests"}'
expect "usage" "$(call GET /v1/orvel/claude/usage)" '200 {"label":"Usage: Pro, Session: 45%, Resets 5 pm"}'
expect "answer" "$(call POST /v1/orvel/claude/answer '{"choice": "allow once"}')" '200 {"pressed":true}'
expect "stop" "$(call POST /v1/orvel/claude/stop '{"chat": "Trip"}')" '200 {"stopped":true}'
expect "rename" "$(call POST /v1/orvel/claude/rename '{"chat": "Plan", "name": " Plans "}')" '200 {"renamed":true}'

desk=$(state desk)
[[ $desk == *'"sent":["Hello Claude","To the trip"]'* ]] || fail "sent: $desk"
[[ $desk == *'"chats":["Plans","Notes","Trip"]'* ]] || fail "renamed: $desk"
[[ $desk == *'"pressed":["Allow once","Stop response"]'* ]] || fail "pressed: $desk"
echo "Claude Desktop routes: ok"
