#!/usr/bin/env bash
# Forgetting a device under two-step verification, through the running
# program: a phone pairs and gets its token, which opens the door for its own
# device id only; once the device is forgotten (from the other phone, and
# from the window's command after a restart), its token is refused with its
# id, with another id and with none, and settings.json no longer holds it. A
# token that settings.json keeps from before tokens knew their device belongs
# to the first device that presents it.
set -euo pipefail
app="$1"
# The window's channel served on loopback, beside the scenario program $2.
host="$(dirname "$2")/orvel_ui_host"
source "$(dirname "$0")/support.sh"
command -v curl >/dev/null || fail "curl is missing"
command -v oathtool >/dev/null || skip "oathtool is not installed (scripts/install-deps installs it)"

home="$work/home"
data="$home/.config/com.quarn.orvel.desktop"
mkdir -p "$data"
secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ
port=$(free_port) || fail "no free port"
# One verified phone as an earlier version saved it: no device of its own.
old_hash=$(printf %s old-phone-token | sha256sum | cut -d' ' -f1)
printf '{"port": %s, "use_bridge": false, "access_code": "e2e-code", "require_2fa": true, "totp_secret": "%s",
  "devices": [{"id": "oldphone", "name": "Old", "token_hash": "%s", "added": 1, "last_used": 1}]}' \
  "$port" "$secret" "$old_hash" >"$data/settings.json"

# call DEVICE TOKEN METHOD ROUTE [JSON BODY]: prints "STATUS BODY"; an empty
# DEVICE sends no device id, an empty TOKEN the access code alone.
call() {
  local device=$1 token=$2 method=$3 route=$4 body=${5:-}
  local args=(-s -m 30 -o "$work/body" -w '%{http_code}' -X "$method"
    -H "Authorization: Bearer e2e-code${token:+.$token}")
  [[ -n $device ]] && args+=(-H "x-orvel-device: $device" -H "x-orvel-device-name: Phone $device")
  [[ -n $body ]] && args+=(-H "Content-Type: application/json" --data-binary "$body")
  curl "${args[@]}" "http://127.0.0.1:$port/v1/orvel/$route"
  echo " $(cat "$work/body")"
}
# The code of the authenticator app $1 seconds from now.
code_in() { oathtool --totp -b -N "@$(($(date +%s) + $1))" "$secret"; }
# pair DEVICE SECONDS: pairs DEVICE with the code that many seconds away; prints its token.
pair() {
  local answer
  answer=$(call "$1" "" POST pair '{"code":"'"$(code_in "$2")"'","name":"Phone '"$1"'"}')
  [[ $answer == '200 {"token":"'* ]] || fail "pairing $1: $answer"
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$work/body"
}
# The devices that settings.json gives verified-phone tokens to, in its order.
token_owners() {
  python3 -c 'import json,sys; print(" ".join((d.get("device") or "-") for d in json.load(open(sys.argv[1]))["devices"]))' \
    "$data/settings.json"
}
# expect_status STATUS DEVICE TOKEN: a list of the devices answers STATUS.
expect_status() {
  local answer
  answer=$(call "$2" "$3" GET devices)
  [[ $answer == "$1 "* ]] || fail "${2:-no device} with a token: wanted $1, got $answer"
}

start_app "$app" "$home"
token1=$(pair ph1 0)
token2=$(pair ph2 30)
expect_status 200 ph1 "$token1"
expect_status 200 ph2 "$token2"
# A token lent to another device, or sent without one, opens nothing.
expect_status 401 ph3 "$token1"
expect_status 401 "" "$token1"
[[ $(token_owners) == "- ph1 ph2" ]] || fail "the tokens' devices as saved: $(token_owners)"

# The earlier version's token: the first device to present it keeps it.
expect_status 200 ph-old old-phone-token
expect_status 401 ph-other old-phone-token
[[ $(token_owners) == "ph-old ph1 ph2" ]] || fail "the earlier token wasn't bound on disk: $(token_owners)"

# The second phone forgets the first.
answer=$(call ph2 "$token2" POST devices/forget '{"id":"ph1"}')
[[ $answer == '200 {"name":"Phone ph1","ok":true}' ]] || fail "forgetting ph1: $answer"
[[ $(token_owners) == "ph-old ph2" ]] || fail "the forgotten device's token is still saved: $(token_owners)"
for device in ph1 ph3 ""; do expect_status 401 "$device" "$token1"; done
expect_status 200 ph2 "$token2"

# After a restart, the window's command forgets the second phone the same way.
stop_app
start_app "$app" "$home"
for device in ph1 ph3 ""; do expect_status 401 "$device" "$token1"; done
[[ -x $host ]] || fail "orvel_ui_host is missing beside $2"
stop_app
start_ui_host "$host" "$home"
answer=$(invoke unlink_device '{"id":"ph2"}')
[[ $answer == '{"value":null}' ]] || fail "the window's unlink_device: $answer"
[[ $(token_owners) == "ph-old" ]] || fail "the window's unlink left the token saved: $(token_owners)"
for device in ph2 ph3 ""; do expect_status 401 "$device" "$token2"; done
expect_status 200 ph-old old-phone-token
# The host runs until it is killed.
kill -KILL "$pid"
wait_for_end "$pid"
echo "forgetting a device takes its verified-phone token; a token opens the door for its own device only: ok"
