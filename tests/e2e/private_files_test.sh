#!/usr/bin/env bash
# The program's own files are the user's alone, through the running program:
# under the usual umask of 022, with a config folder that an earlier version
# left readable by all, after a pairing under two-step verification, a phone
# chat and a file received in the Inbox, no file or folder below the config
# folder gives any right to another account. The Inbox folder is the user's
# alone too; the file received in it has the person's usual rights.
set -euo pipefail
app="$1"
source "$(dirname "$0")/support.sh"
command -v curl >/dev/null || fail "curl is missing"
command -v oathtool >/dev/null || skip "oathtool is not installed (scripts/install-deps installs it)"
umask 022

home="$work/home"
data="$home/.config/com.quarn.orvel.desktop"
secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ
port=$(free_port) || fail "no free port"
# What an earlier version left: everything readable by all.
mkdir -p "$data/chats"
chmod 755 "$data" "$data/chats"
printf '{"port": %s, "use_bridge": false, "access_code": "e2e-code", "require_2fa": true, "totp_secret": "%s"}' \
  "$port" "$secret" >"$data/settings.json"
printf '{"devices": [], "blocked": ["gone"]}' >"$data/devices.json"
printf '{"id":"old","title":"Old","updatedAt":1,"messages":[]}' >"$data/chats/old.json"
chmod 644 "$data/settings.json" "$data/devices.json" "$data/chats/old.json"

# call TOKEN METHOD ROUTE [JSON BODY]: prints "STATUS BODY" of the phone "ph1".
call() {
  local token=$1 method=$2 route=$3 body=${4:-}
  local args=(-s -m 30 -o "$work/body" -w '%{http_code}' -X "$method" -H "x-orvel-device: ph1"
    -H "x-orvel-device-name: Phone" -H "Authorization: Bearer e2e-code${token:+.$token}")
  [[ -n $body ]] && args+=(-H "Content-Type: application/json" --data-binary "$body")
  curl "${args[@]}" "http://127.0.0.1:$port/v1/orvel/$route"
  echo " $(cat "$work/body")"
}

start_app "$app" "$home"
answer=$(call "" POST pair '{"code":"'"$(oathtool --totp -b "$secret")"'","name":"Phone"}')
[[ $answer == '200 {"token":"'* ]] || fail "pairing: $answer"
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$work/body")
answer=$(call "$token" POST chats '{"id":"trip","title":"Trip","updatedAt":5,"messages":[{"id":"m1","time":5}]}')
[[ $answer == '200 '* ]] || fail "a phone chat: $answer"
answer=$(call "$token" POST inbox '{"name":"note.txt","data":"aGVsbG8=","print":false}')
[[ $answer == '200 {"ok":true'* ]] || fail "a file for the Inbox: $answer"
[[ -f $data/chats/trip.json && -f $data/devices.backup.json ]] || fail "the stores weren't written: $(ls -R "$data")"

# Nothing below the config folder, the folder itself included, lets another account in.
loose=$(find "$data" -perm /077 -printf '%m %p\n')
[[ -z $loose ]] || fail "readable by other accounts: $loose"
inbox="$home/Documents/Orvel/Inbox"
[[ $(stat -c %a "$inbox") == 700 ]] || fail "the Inbox folder has the rights $(stat -c %a "$inbox")"
[[ $(stat -c %a "$inbox/note.txt") == 644 ]] || fail "the received file has the rights $(stat -c %a "$inbox/note.txt")"
[[ $(stat -c %a "$home/Documents") == 755 ]] || fail "the Documents folder has the rights $(stat -c %a "$home/Documents")"
stop_app
echo "the config folder and the Inbox are the user's alone, a received file is a document: ok"
