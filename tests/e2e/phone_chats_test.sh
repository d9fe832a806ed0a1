#!/usr/bin/env bash
# The phone's chats through the real server: a chat posted by two phones is
# merged, listed, read and forgotten, in the store beside settings.json; the
# text copies' folder appears in the profile at start.
set -euo pipefail
app="$1"
source "$(dirname "$0")/support.sh"
command -v curl >/dev/null || fail "curl is missing"

test_settings "$work"
store="$work/.config/com.quarn.orvel.desktop"
printf '{"use_bridge": false, "port": %s, "access_code": "e2e-code"}' "$port" >"$store/settings.json"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" TMPDIR="$work" "$app" 2>"$work/app.log" &
app_pid=$!
pids+=($app_pid)
within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "the server did not start"

call() {  # call METHOD PATH [BODY]: prints "STATUS BODY"
  local args=(-s -m 20 -o "$work/body" -w '%{http_code}' -X "$1" -H "Authorization: Bearer e2e-code")
  [[ $# -ge 3 ]] && args+=(-H "Content-Type: application/json" --data-binary "$3")
  curl "${args[@]}" "http://127.0.0.1:$port$2"
  echo " $(cat "$work/body")"
}
expect() {  # expect ANSWER WANTED
  [[ $1 == "$2" ]] || fail "answered: $1; wanted: $2"
}

expect "$(call POST /v1/orvel/chats '{"id":"a.b","title":"Trip","updatedAt":5,"messages":[{"id":"m2","time":5}]}')" \
  '200 {"id":"a.b","messages":[{"id":"m2","time":5}],"title":"Trip","updatedAt":5}'
expect "$(call POST /v1/orvel/chats '{"id":"a.b","title":"Old","updatedAt":2,"messages":[{"id":"m1","time":1}]}')" \
  '200 {"id":"a.b","messages":[{"id":"m1","time":1},{"id":"m2","time":5}],"title":"Trip","updatedAt":5}'
expect "$(call POST /v1/orvel/chats '{"id":"ab","title":"Other","updatedAt":9,"model":"ollama/grok-2"}')" \
  '200 {"id":"ab","model":"ollama/grok-2","title":"Other","updatedAt":9}'
expect "$(call GET /v1/orvel/chats)" \
  '200 {"chats":[{"count":0,"id":"ab","kind":"grok","title":"Other","updatedAt":9},{"count":2,"id":"a.b","kind":"other","title":"Trip","updatedAt":5}]}'
expect "$(call GET '/v1/orvel/chats/one?id=a.b')" \
  '200 {"id":"a.b","messages":[{"id":"m1","time":1},{"id":"m2","time":5}],"title":"Trip","updatedAt":5}'
[[ $(ls "$store/chats" | wc -l) == 2 ]] || fail "two chats, two files: $(ls "$store/chats")"

expect "$(call POST /v1/orvel/chats '{"id":7}')" \
  '400 {"error":{"message":"That chat has no id.","type":"orvel_desktop"}}'
expect "$(call POST /v1/orvel/chats/forget '{"id":"a.b"}')" '200 {"ok":true}'
expect "$(call POST /v1/orvel/chats/forget '{"id":"a.b"}')" '200 {"ok":true}'
expect "$(call GET '/v1/orvel/chats/one?id=a.b')" \
  '404 {"error":{"message":"That chat isn'"'"'t on this PC.","type":"orvel_desktop"}}'
expect "$(call GET '/v1/orvel/chats/one?id=ab')" \
  '200 {"id":"ab","model":"ollama/grok-2","title":"Other","updatedAt":9}'

within 100 test -d "$work/Orvel/chats" || fail "no text copies' folder"
kill -TERM "$app_pid"
wait_for_end "$app_pid"
[[ $code == 0 ]] || fail "the program ended with $code"
echo "phone chats: ok"
