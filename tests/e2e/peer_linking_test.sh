#!/usr/bin/env bash
# Two copies of the program, each with its own HOME and port on 127.0.0.1,
# link as the window's commands would: one scans (its candidates mapped onto
# the other's port, so nothing but loopback is ever probed), asks, and the
# other allows; both then know each other. A third asks and is refused, and
# a sixth waiting request gets 429.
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
[[ $log_a$log_b != *orvel-aaaa* && $log_a$log_b != *orvel-bbbb* ]] || fail "an access code was logged"
# Known now: the scan leaves it out.
[[ $(ask a scan) == '[]' ]] || fail "a still finds b"
# Each can list the other with its own code; the other's code is never shown.
listed=$(call GET "$a_port" /v1/orvel/machines "" "Authorization: Bearer orvel-aaaa-aaaa-aaaa")
[[ $listed == "{\"machines\":[{\"name\":\"PC-b\",\"reach\":\"127.0.0.1:$b_port\"}]} 200" ]] || fail "a lists $listed"

# A third PC asks; b refuses: nothing is sent, c keeps waiting and knows nobody.
start c pccccc3 orvel-cccc-cccc-cccc
[[ $(ask c "link 127.0.0.1:$b_port pcbbbb2") == '{"ok":true}' ]] || fail "c could not ask"
[[ $(ask b "answer pccccc3 deny") == '{"ok":true}' ]] || fail "deny failed"
[[ ! -e "$work/c/.config/com.quarn.orvel.desktop/machines.json" ]] || fail "c was told something"
[[ $(ask b requests) == '[]' ]] || fail "the denied request still waits"
[[ $(ask b "answer pccccc3 allow") == '{"error":"That request has gone."}' ]] || fail "a second answer found a request"

# Five waiting requests at most: the sixth is refused with 429, also for c's command.
for i in 1 2 3 4 5; do
  asked=$(call POST "$b_port" /v1/orvel/peer/ask "{\"pc\":\"asker$i\",\"name\":\"Asker $i\",\"code\":\"c$i\",\"port\":1}")
  [[ $asked == '{"waiting":true} 200' ]] || fail "ask $i got $asked"
done
sixth=$(call POST "$b_port" /v1/orvel/peer/ask '{"pc":"asker6","name":"Asker 6","code":"c6","port":1}')
[[ $sixth == '{"error":{"message":"Too many requests waiting on that PC.","type":"orvel_desktop"}} 429' ]] ||
  fail "the sixth ask got $sixth"
[[ $(ask c "link 127.0.0.1:$b_port pcbbbb2") == '{"error":"Too many requests waiting on that PC."}' ]] ||
  fail "c's command did not pass the refusal on"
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
echo "scan, link, allow, deny and the waiting limit between two copies: ok"
