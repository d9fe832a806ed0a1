#!/usr/bin/env bash
# A browser job against the running program, as the phone and the extension
# drive it: created, approved, an action handed out and reported, the program
# restarted in the middle (the job store reloads from its file), completed;
# then a second job revoked before the extension sees it. A site that could
# never be visited is refused at creation.
set -euo pipefail
app="$1"
source "$(dirname "$0")/support.sh"
command -v curl >/dev/null || fail "curl is missing"

home="$work/home"
data="$home/.config/com.quarn.orvel.desktop"
mkdir -p "$data"
port=$(free_port) || fail "no free port"
printf '{"port": %s, "use_bridge": false, "access_code": "e2e-code"}' "$port" >"$data/settings.json"


base="http://127.0.0.1:$port/v1/orvel/browser"
# call METHOD ROUTE [JSON BODY]: prints "STATUS BODY".
call() {
  local method=$1 route=$2 body=${3:-}
  local args=(-s -m 30 -o "$work/body" -w '%{http_code}' -X "$method" -H "Authorization: Bearer e2e-code"
    -H "x-orvel-device-name: Zad's Chrome")
  [[ -n $body ]] && args+=(-H "Content-Type: application/json" --data-binary "$body")
  curl "${args[@]}" "$base/$route"
  echo " $(cat "$work/body")"
}
# The value of a top-level text key in the last answer.
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))'"$1"')' "$work/body"; }

start_app "$app" "$home"
# A site the scope check could never match is refused before anyone approves it.
answer=$(call POST jobs '{"goal":"Intranet","scope":{"sites":["http://intranet"]}}')
[[ $answer == '400 {"error":{"message":"A browser job can'"'"'t visit \"http://intranet\": give a full host name such as example.com, or *.example.com for a whole domain.","type":"orvel_desktop"}}' ]] \
  || fail "unvisitable site: $answer"
answer=$(call POST jobs '{"goal":"Fetch the March invoice","acceptance":"invoice.pdf","scope":{"sites":["*.example.com"],"max_seconds":600,"max_credits":3}}')
[[ $answer == '200 {"acceptance":"invoice.pdf",'*'"requested_by":"Orvel Mobile",'*'"status":"pending",'* ]] || fail "create: $answer"
job=$(field '["id"]')

answer=$(call GET extension/next)
[[ $answer == '200 {"job":{'*'"id":"'"$job"'"'*'},"kind":"approval"}' ]] || fail "poll for approval: $answer"
answer=$(call POST extension/approve '{"job_id":"'"$job"'","allow":true}')
[[ $answer == *'"status":"running"'* ]] || fail "approve: $answer"

action='{"job_id":"'"$job"'","idempotency_key":"open-invoices","action":"navigate","args":{"url":"https://billing.example.com/march"},"credit_cost":1}'
answer=$(call POST jobs/action "$action")
[[ $answer == '200 {"command":{'*'"duplicate":false,"job_id":"'"$job"'"}' ]] || fail "action: $answer"
command_id=$(field '["command"]["id"]')
answer=$(call POST jobs/action '{"job_id":"'"$job"'","idempotency_key":"away","action":"navigate","args":{"url":"https://evil.test/"}}')
[[ $answer == '409 {"error":{"message":"That navigation leaves the approved site scope.","type":"orvel_desktop"}}' ]] \
  || fail "navigation away: $answer"

# The program stops and starts again between queuing and handing out.
stop_app
[[ $(stat -c %a "$data/browser-jobs.json") == 600 ]] || fail "the job file isn't the user's alone"
start_app "$app" "$home"
answer=$(call GET extension/next)
[[ $answer == '200 {"command":{'*'"id":"'"$command_id"'"'*'"status":"running"'*'"kind":"command"}' ]] || fail "poll for the action: $answer"
answer=$(call POST extension/report '{"job_id":"'"$job"'","command_id":"'"$command_id"'","status":"completed","page":{"title":"Invoice"},"evidence":[{"kind":"download","file":"invoice.pdf"}]}')
[[ $answer == '200 {'*'"credits_used":1,'* ]] || fail "report: $answer"
answer=$(call POST jobs/complete '{"job_id":"'"$job"'","summary":"Saved invoice.pdf"}')
[[ $answer == *'{"kind":"summary","text":"Saved invoice.pdf","time":'*'"status":"completed"'* ]] || fail "complete: $answer"
answer=$(call POST jobs/action "$action")
[[ $answer == '200 {"command":{'*'"duplicate":true,'* ]] || fail "repeat after completion: $answer"

# A job revoked before the extension looks is never offered.
answer=$(call POST jobs '{"goal":"Second","scope":{"sites":["example.com"]}}')
second=$(field '["id"]')
answer=$(call POST jobs/revoke '{"job_id":"'"$second"'"}')
[[ $answer == *'"permission_revoked":true'*'"status":"blocked"'* ]] || fail "revoke: $answer"
answer=$(call GET extension/next)
[[ $answer == '200 {"kind":"idle"}' ]] || fail "idle: $answer"
answer=$(curl -s -m 30 -o /dev/null -w '%{http_code}' "$base/extension/next")
[[ $answer == 401 ]] || fail "without the access code: $answer"

stop_app
echo "browser jobs: ok"
