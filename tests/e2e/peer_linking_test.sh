#!/usr/bin/env bash
# Two copies of the program, each with its own HOME and port on 127.0.0.1,
# link as the window's commands would: one scans (its candidates mapped onto
# the other's port, so nothing but loopback is ever probed), asks, and the
# other allows; both then know each other, each holding a link code of its
# own that opens none of the phone's routes. A third asks and is refused; a
# stranger on another loopback address can't take its waiting request over;
# a fourth waiting request from one address gets 429. A fake PC that is asked
# to link gets a code that opens nothing of the phone's.
set -euo pipefail
source "$(dirname "$0")/support.sh"
scenario="$(dirname "$2")/orvel_peers_scenario"
[[ -x $scenario ]] || fail "no $scenario"
source "$(dirname "$0")/peers_support.sh"

# call METHOD PORT PATH [BODY [FIELD...]]: one request to 127.0.0.1 over bash's
# own TCP (quicker than starting a client for each); prints the answer's body,
# a blank and its status.
call() {
  local method=$1 port=$2 path=$3 body=${4-} answer status
  shift $(($# < 4 ? $# : 4))
  local head="$method $path HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
  [[ -n $body ]] && head+="Content-Type: application/json\r\nContent-Length: ${#body}\r\n"
  for field in "$@"; do head+="$field\r\n"; done
  answer=$(timeout 10 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && printf "%b%s" "$2\r\n" "$3" >&3 && cat <&3' \
    _ "$port" "$head" "$body") || return 1
  status=${answer#HTTP/1.1 }
  printf '%s %s\n' "${answer#*$'\r\n\r\n'}" "${status%% *}"
}

# py EXPR: EXPR of the JSON value `v` read from standard input, printed as compact JSON.
py() { python3 -c 'import json, sys; v = json.load(sys.stdin); print(json.dumps('"$1"', separators=(",", ":")))'; }

# The machines NAME knows, each code only said to be sealed or not.
machines() {
  py '[{"name": m["name"], "reach": m["reach"], "sealed": m["code"].startswith("prot1:")} for m in v]' \
    <"$work/$1/.config/com.quarn.orvel.desktop/machines.json"
}

start b pcbbbb2 orvel-bbbb-bbbb-bbbb
start a pcaaaa1 orvel-aaaa-aaaa-aaaa --adapter 192.168.77.1 --map "192.168.77.2=$b_port"

found=$(ask a scan)
[[ $found == "[{\"pc\":\"pcbbbb2\",\"name\":\"PC-b\",\"reach\":\"127.0.0.1:$b_port\",\"waiting\":false}]" ]] ||
  fail "scan found $found"

[[ $(ask a "link 127.0.0.1:$b_port pcbbbb2") == '{"ok":true}' ]] || fail "link failed"
[[ $(ask a scan) == *'"waiting":true}]' ]] || fail "the asked PC is not waiting"
requests=$(ask b requests)
[[ $requests == '[{"at":'*",\"name\":\"PC-a\",\"pc\":\"pcaaaa1\",\"reach\":\"127.0.0.1:$a_port\"}]" ]] ||
  fail "b waits for $requests"

[[ $(ask b "answer pcaaaa1 allow") == '{"ok":true}' ]] || fail "allow failed"
[[ $(machines b) == "[{\"name\":\"PC-a\",\"reach\":\"127.0.0.1:$a_port\",\"sealed\":true}]" ]] || fail "b knows $(machines b)"
[[ $(machines a) == "[{\"name\":\"PC-b\",\"reach\":\"127.0.0.1:$b_port\",\"sealed\":true}]" ]] || fail "a knows $(machines a)"
# Read whole first: with pipefail, grep -q ending early would fail the writer.
log_a=$(ask a log) log_b=$(ask b log)
[[ $log_a == *'"Linked with PC-b: you can send each other files now."'* ]] || fail "a did not log the link: $log_a"
[[ $log_b == *'"Linked with PC-a."'* ]] || fail "b did not log the link: $log_b"
[[ $log_b == *'"PC-a wants to link with this PC, to send files. Allow it on the Other PCs page. (It asked from 127.0.0.1, PC id pcaaaa1.)"'* ]] ||
  fail "b did not log the ask: $log_b"
[[ $log_a$log_b != *orvel-aaaa* && $log_a$log_b != *orvel-bbbb* && $log_a$log_b != *link-* ]] ||
  fail "a code was logged"
# What each holds for the other is a link code: it opens no phone route.
code_ab=$(ask a "code PC-b" | py 'v["code"]')
code_ba=$(ask b "code PC-a" | py 'v["code"]')
[[ $code_ab == '"link-'* && $code_ba == '"link-'* && $code_ab != "$code_ba" ]] || fail "the codes are $code_ab and $code_ba"
for path in /v1/orvel/machines /v1/orvel/where /v1/models; do
  tried=$(call GET "$b_port" "$path" "" "Authorization: Bearer ${code_ab//\"/}")
  [[ $tried == *' 401' ]] || fail "a's code opened $path on b: $tried"
done
# Known now: the scan leaves it out.
[[ $(ask a scan) == '[]' ]] || fail "a still finds b"
# Each can list the other with its own code; the other's code is never shown.
listed=$(call GET "$a_port" /v1/orvel/machines "" "Authorization: Bearer orvel-aaaa-aaaa-aaaa")
[[ $listed == "{\"machines\":[{\"name\":\"PC-b\",\"reach\":\"127.0.0.1:$b_port\"}]} 200" ]] || fail "a lists $listed"

# A third PC asks; b refuses: nothing is sent, c keeps waiting and knows nobody.
start c pccccc3 orvel-cccc-cccc-cccc
[[ $(ask c "link 127.0.0.1:$b_port pcbbbb2") == '{"ok":true}' ]] || fail "c could not ask"
# Meanwhile a stranger on another loopback address asks under c's id: refused,
# c's request stays as it was.
taking=$(curl -s -w ' %{http_code}' --interface 127.0.0.2 -H "Content-Type: application/json" \
  -d '{"pc":"pccccc3","name":"PC-c","code":"stolen","port":1}' "http://127.0.0.1:$b_port/v1/orvel/peer/ask")
[[ $taking == '{"error":{"message":"A request to link from that PC is already waiting from another address.","type":"orvel_desktop"}} 409' ]] ||
  fail "the stranger's ask got $taking"
requests=$(ask b requests)
[[ $requests == '[{"at":'*",\"name\":\"PC-c\",\"pc\":\"pccccc3\",\"reach\":\"127.0.0.1:$c_port\"}]" ]] ||
  fail "after the stranger b waits for $requests"
[[ $(ask b log) == *'"Refused a link request as PC id pccccc3 from 127.0.0.2: a request of that PC from another address is waiting."'* ]] ||
  fail "b did not log the refusal"
[[ $(ask b "answer pccccc3 deny") == '{"ok":true}' ]] || fail "deny failed"
[[ ! -e "$work/c/.config/com.quarn.orvel.desktop/machines.json" ]] || fail "c was told something"
[[ $(ask b requests) == '[]' ]] || fail "the denied request still waits"
[[ $(ask b "answer pccccc3 allow") == '{"error":"That request has gone."}' ]] || fail "a second answer found a request"

# Three waiting requests from one address at most: the fourth is refused with
# 429, also for c's command; another address still gets in.
for i in 1 2 3; do
  asked=$(call POST "$b_port" /v1/orvel/peer/ask "{\"pc\":\"asker$i\",\"name\":\"Asker $i\",\"code\":\"c$i\",\"port\":1}")
  [[ $asked == '{"waiting":true} 200' ]] || fail "ask $i got $asked"
done
fourth=$(call POST "$b_port" /v1/orvel/peer/ask '{"pc":"asker4","name":"Asker 4","code":"c4","port":1}')
[[ $fourth == '{"error":{"message":"Too many requests waiting on that PC.","type":"orvel_desktop"}} 429' ]] ||
  fail "the fourth ask got $fourth"
[[ $(ask c "link 127.0.0.1:$b_port pcbbbb2") == '{"error":"Too many requests waiting on that PC."}' ]] ||
  fail "c's command did not pass the refusal on"
elsewhere=$(curl -s -w ' %{http_code}' --interface 127.0.0.3 -H "Content-Type: application/json" \
  -d '{"pc":"asker5","name":"Asker 5","code":"c5","port":1}' "http://127.0.0.1:$b_port/v1/orvel/peer/ask")
[[ $elsewhere == '{"waiting":true} 200' ]] || fail "an ask from another address got $elsewhere"
# Through the relay nobody may ask.
relayed=$(call POST "$a_port" /v1/orvel/peer/ask '{"pc":"stranger","name":"S","code":"c","port":1}' \
  "x-orvel-bridge-client: phone")
[[ $relayed == '{"error":{"message":"That isn'"'"'t a PC to link with.","type":"orvel_desktop"}} 400' ]] ||
  fail "a relayed ask got $relayed"
# The phone's side: where this PC answers, and forgetting a machine (names fold ASCII case).
where=$(call GET "$a_port" /v1/orvel/where "" "Authorization: Bearer orvel-aaaa-aaaa-aaaa")
[[ $where == '{"addresses":['*'],"pc_id":"pcaaaa1"} 200' ]] || fail "where answered $where"
forgot=$(call POST "$b_port" /v1/orvel/machines/forget '{"name":" pc-A "}' "Authorization: Bearer orvel-bbbb-bbbb-bbbb")
[[ $forgot == '{"ok":true} 200' && $(machines b) == '[]' ]] || fail "forgetting answered $forgot"

# A fake PC answers a's ask: what it gets is a link code that opens none of
# a's routes for the phone, and not a's inbox either until it welcomes a.
fake_port=$(free_port)
python3 - "$fake_port" "$work/fake-ask" <<'PY' &
import http.server, sys
class Fake(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        open(sys.argv[2], "wb").write(self.rfile.read(int(self.headers.get("Content-Length", 0))))
        answer = b'{"waiting":true}'
        self.send_response(200); self.send_header("Content-Length", str(len(answer))); self.end_headers(); self.wfile.write(answer)
    def log_message(self, *args): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Fake).serve_forever()
PY
pids+=($!)
within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$fake_port" 2>/dev/null || fail "the fake PC did not start"
[[ $(ask a "link 127.0.0.1:$fake_port pcfake99") == '{"ok":true}' ]] || fail "a could not ask the fake PC"
got=$(py 'v["code"]' <"$work/fake-ask")
got=${got//\"/}
[[ $got == link-* && $(py 'v["pc"]' <"$work/fake-ask") == '"pcaaaa1"' ]] || fail "the fake PC got $(cat "$work/fake-ask")"
for path in /v1/orvel/machines /v1/orvel/where /v1/models /v1/orvel/devices; do
  tried=$(call GET "$a_port" "$path" "" "Authorization: Bearer $got")
  [[ $tried == *' 401' ]] || fail "the fake PC's code opened $path: $tried"
done
tried=$(call POST "$a_port" /v1/orvel/inbox '{"name":"x.txt","data":"eA=="}' "Authorization: Bearer $got")
[[ $tried == '{"error":{"message":"Inbox: that PC hasn'"'"'t finished linking with this one.","type":"orvel_desktop"}} 401' ]] ||
  fail "the fake PC's code opened the inbox: $tried"
echo "scan, link, allow, deny, takeover, the waiting limit and a fake PC between copies: ok"
