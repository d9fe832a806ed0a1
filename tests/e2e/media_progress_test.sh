#!/usr/bin/env bash
# Media apps against the running program: the hello, then a fake media app on
# a loopback port followed through the progress route: a run to its end with
# a preview picture, the app dropping the connection mid-run, a new follower
# on the next request, an interrupted and a failed prompt.
set -euo pipefail
app="$1"
source "$(dirname "$0")/support.sh"
command -v curl >/dev/null || fail "curl is missing"
command -v python3 >/dev/null || fail "python3 is missing"

start_headless_app "$app" "$work/home"
head -c 5000 /dev/urandom >"$work/picture.png"
python3 "$(dirname "$0")/../fakes/fake_comfyui.py" "$work/comfy.port" "$work/picture.png" 2>"$work/comfy.log" &
pids+=($!)
within 100 test -s "$work/comfy.port" || fail "the fake app did not start"
comfy=$(cat "$work/comfy.port")

get() { curl -s -m 10 -H "Authorization: Bearer e2e-code" "http://127.0.0.1:$port/v1/orvel/media/$1"; }
# Runs a Python check on the JSON answer of $1; the check is $2, the answer `a`.
check() { python3 -c "import json, sys; a = json.load(sys.stdin); sys.exit(0 if ($2) else 1)" <<<"$(get "$1")"; }

hello=$(get hello)
python3 - "$port" <<PY || fail "hello: $hello"
import json, sys
a = json.loads('''$hello''')
assert sorted(a) == ["client_id", "has", "kind", "lan", "name", "version"], a
assert a["client_id"] == "orvel-desktop-media" and a["kind"] == "Windows" and a["name"] and a["version"], a
assert all(u.startswith("http://") and u.endswith(":%s/v1" % sys.argv[1]) for u in a["lan"]), a
assert set(a["has"]) <= {"claude-desktop", "codex-desktop", "claude-cli", "ollama"}, a
PY
status=$(curl -s -m 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/v1/orvel/media/hello")
[[ $status == 401 ]] || fail "hello without the code: $status"

first=$(get "progress?port=$comfy")
[[ $first == '{"jobs":{},"preview":"","preview_for":"","preview_seq":0}' ]] || fail "first progress: $first"
picture=$(base64 -w0 "$work/picture.png")
within 100 check "progress?port=$comfy" "a['jobs'].get('p1') == {'status': 'done'} and a['preview_seq'] == 1 \
  and a['preview'] == 'data:image/png;base64,$picture' and a['preview_for'] == 'p1'" \
  || fail "run to its end: $(get "progress?port=$comfy")"
check "progress?port=$comfy&seen=1" "a['preview'] == '' and a['preview_seq'] == 1" || fail "seen: $(get "progress?port=$comfy&seen=1")"

# The first connection dropped with p2 running: the next requests follow anew.
within 100 check "progress?port=$comfy" "a['jobs'].get('p2', {}).get('status') == 'error'" \
  || fail "after the drop: $(get "progress?port=$comfy")"
within 100 check "progress?port=$comfy&seen=1" "a['jobs'] == {'p1': {'status': 'done'}, \
  'p2': {'status': 'error', 'error': 'Stopped.'}, 'p3': {'status': 'error', 'error': 'Model file not found'}} \
  and a['preview'] == ''" || fail "interrupted and failed: $(get "progress?port=$comfy")"
[[ $(sort -u "$work/comfy.port.targets") == "/ws?clientId=orvel-desktop-media" ]] || fail "targets: $(cat "$work/comfy.port.targets")"
[[ $(wc -l <"$work/comfy.port.targets") -eq 2 ]] || fail "connections: $(cat "$work/comfy.port.targets")"

status=$(curl -s -m 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/v1/orvel/media/progress?port=$comfy")
[[ $status == 401 ]] || fail "progress without the code: $status"
echo ok
