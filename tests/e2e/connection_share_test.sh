#!/usr/bin/env bash
# A local program floods the approvals endpoint: 130 questions from
# 127.0.0.1, every connection kept open. The approvals server keeps only a
# few waiting and refuses the rest at once, and the connections it answered
# still fill 127.0.0.1's share of the server. The phone's requests through
# the relay (replayed by the bridge from 127.0.0.1) and the window's own
# connection test still get through, and the phone can answer a question
# that waits.
set -euo pipefail
app="$1"
scenario="$2"
source "$(dirname "$0")/support.sh"
source "$(dirname "$0")/desktop_scenario.sh"
command -v python3 >/dev/null || fail "python3 is missing (scripts/install-deps installs it)"
[[ -x $scenario ]] || fail "the desktop scenario program is not built"

# The held questions' limit and the server's share per address, as the program has them.
held=16
share=128
flood=130

relay_port=$(free_port) || fail "no free port"
echo '{}' >"$work/scenario.json"
run main "$scenario" --scenario "$work/scenario.json" --relay-port "$relay_port"

# phone METHOD PATH [JSON]: a phone's request through the relay; prints "STATUS BODY".
phone() { base="http://127.0.0.1:$relay_port/p/pc" call "$@"; }

# window NAME: the window's command NAME; prints its answer line.
window() {
  local before
  before=$(wc -l <"$work/main.out")
  echo "command $1" >&$to_app
  within 700 bash -c "[[ \$(wc -l <'$work/main.out') -gt $before ]]" || fail "the window's $1 did not answer"
  tail -n 1 "$work/main.out"
}

# The bridge is up once a phone's request gets through.
within 200 bash -c "[[ \$(curl -s -m 5 -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer e2e-code' \
  http://127.0.0.1:$relay_port/p/pc/v1/orvel/approvals) == 200 ]]" || fail "the bridge did not connect"

mkfifo "$work/flood.in"
python3 "$(dirname "$0")/held_approvals.py" "$port" "$flood" $((flood - held)) <"$work/flood.in" \
  >"$work/flood.out" 2>"$work/flood.log" &
pids+=($!)
exec {to_flood}>"$work/flood.in"
within 400 test -s "$work/flood.out" || fail "the flood did not settle"
python3 - "$(head -n 1 "$work/flood.out")" "$held" "$share" "$flood" <<'PY' || fail "the flood: $(cat "$work/flood.out")"
import json, sys
seen = json.loads(sys.argv[1])
held, share, flood = map(int, sys.argv[2:])
assert seen["waiting"] == held, seen
# Every connection the share let in was answered or waits; the rest were closed unanswered.
assert seen["refused"] == share - held, seen
assert seen["dropped"] == flood - share, seen
PY
# Another local program finds 127.0.0.1's share full.
if curl -s -m 10 -o /dev/null "http://127.0.0.1:$port/"; then fail "a local program got past a full share"; fi

listed=$(phone GET /v1/orvel/approvals)
python3 - "$listed" "$held" <<'PY' || fail "the phone's list through the relay: $listed"
import json, sys
status, _, body = sys.argv[1].partition(" ")
assert status == "200", status
waiting = json.loads(body)["waiting"]
assert len(waiting) == int(sys.argv[2]), len(waiting)
assert all(w["what"].startswith("Run a command: job ") for w in waiting), waiting
PY

tested=$(window test_connection)
[[ $tested == '{"value":"All good: a phone anywhere can reach this PC."}' ]] || fail "the window's test: $tested"

# The phone answers the first question; its agent gets the yes.
first=$(python3 -c 'import json, sys; w = json.loads(sys.argv[1].partition(" ")[2])["waiting"][0]; print(w["id"], w["what"].rsplit(" ", 1)[1])' "$listed")
read -r first_id first_job <<<"$first"
answered=$(phone POST /v1/orvel/approvals/answer "{\"id\":\"$first_id\",\"allow\":true}")
[[ $answered == '200 {"answered":true}' ]] || fail "the phone's answer through the relay: $answered"
echo next >&$to_flood
within 350 bash -c "[[ \$(wc -l <'$work/flood.out') -ge 2 ]]" || fail "the agent got no answer"
python3 - "$(sed -n 2p "$work/flood.out")" "$first_job" <<'PY' || fail "the agent's answer: $(cat "$work/flood.out")"
import json, sys
message = json.loads(sys.argv[1])
assert message["id"] == int(sys.argv[2]), message
decision = json.loads(message["result"]["content"][0]["text"])
assert decision["behavior"] == "allow", decision
assert decision["updatedInput"] == {"command": "job " + sys.argv[2]}, decision
PY
echo "a flood of held approvals leaves the relayed phone and the window answering: ok"
