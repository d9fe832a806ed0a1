#!/usr/bin/env bash
# The stores on a full disk and damaged, through the running program: with the
# config folder on a 1 MiB tmpfs that is then filled, forgetting a device,
# pairing a phone under two-step verification, making a browser job and
# choosing the Claude Code folder or a Claude account each answer an error,
# and after a restart with room again nothing of them is there. Then
# devices.json cut short: the phone unlinked before stays out. A pipe as
# identity.json and a link to /dev/zero as devices.json: the program starts
# and answers. Last, the window's commands that write a store, on a
# full disk again, through the program with the window's channel served on
# loopback (orvel_ui_host, beside the scenario program $2): each answers an
# error, the program's state and files stay as they were, and after a restart
# with room nothing of them is there.
set -euo pipefail
app="$1"
host="$(dirname "$2")/orvel_ui_host"

# The tmpfs needs a mount namespace of our own, made together with the private
# network support.sh would make.
if [[ -z ${ORVEL_E2E_LOOPBACK_ONLY:-} ]] && command -v ip >/dev/null && unshare -rmn true 2>/dev/null; then
  exec env ORVEL_E2E_LOOPBACK_ONLY=1 ORVEL_E2E_OWN_MOUNTS=1 \
    unshare -rmn bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
source "$(dirname "$0")/support.sh"
if [[ -z ${ORVEL_E2E_OWN_MOUNTS:-} ]]; then
  echo "SKIPPED: this system gives no private mount namespace for a small tmpfs"
  exit 77
fi
command -v curl >/dev/null || fail "curl is missing"
command -v oathtool >/dev/null || skip "oathtool is not installed (scripts/install-deps installs it)"

home="$work/home"
data="$home/.config/com.quarn.orvel.desktop"
mkdir -p "$data"
mount -t tmpfs -o size=1m tmpfs "$data" || { echo "SKIPPED: no tmpfs can be mounted here"; exit 77; }
# The children go before the tmpfs, and the tmpfs before the work folder.
trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done; umount -l "$data"; cleanup' EXIT
secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ
port=$(free_port) || fail "no free port"
# Phones two, three and five were verified by an earlier version: their
# tokens become theirs with their first requests.
declare -A tokens=([two]=token-of-two [three]=token-of-three [five]=token-of-five)
verified=""
for device in two three five; do
  hash=$(printf %s "${tokens[$device]}" | sha256sum | cut -d' ' -f1)
  verified+="${verified:+,}{\"id\": \"v$device\", \"name\": \"$device\", \"token_hash\": \"$hash\", \"added\": 1, \"last_used\": 1}"
done
printf '{"port": %s, "use_bridge": false, "access_code": "e2e-code", "require_2fa": true, "totp_secret": "%s",
  "devices": [%s]}' "$port" "$secret" "$verified" >"$data/settings.json"


# call DEVICE METHOD ROUTE [JSON BODY]: prints "STATUS BODY" of a request by
# the phone's device DEVICE, with its verified phone's token once it has one.
call() {
  local device=$1 method=$2 route=$3 body=${4:-}
  local token=${tokens[$device]:-}
  local args=(-s -m 30 -o "$work/body" -w '%{http_code}' -X "$method" -H "x-orvel-device: $device"
    -H "x-orvel-device-name: Phone $device" -H "Authorization: Bearer e2e-code${token:+.$token}")
  [[ -n $body ]] && args+=(-H "Content-Type: application/json" --data-binary "$body")
  curl "${args[@]}" "http://127.0.0.1:$port/v1/orvel/$route"
  echo " $(cat "$work/body")"
}
# The code of the authenticator app $1 seconds from now.
code_in() { oathtool --totp -b -N "@$(($(date +%s) + $1))" "$secret"; }
verified_phones() { python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["devices"]))' "$data/settings.json"; }

start_app "$app" "$home"
answer=$(call one POST pair '{"code":"'"$(code_in 0)"'","name":"First"}')
[[ $answer == '200 {"token":"'* ]] || fail "pairing with room: $answer"
tokens[one]=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$work/body")
for device in one two three; do
  answer=$(call $device GET devices)
  [[ $answer == '200 {"devices":'* ]] || fail "$device listing its devices: $answer"
done
answer=$(call one POST devices/forget '{"id":"two"}')
[[ $answer == '200 {"name":"Phone two","ok":true}' ]] || fail "forgetting with room: $answer"
answer=$(call two GET devices)
[[ $answer == '401 '* ]] || fail "an unlinked phone got in: $answer"

# The disk fills up.
dd if=/dev/zero of="$data/filler" bs=4k 2>/dev/null || true
devices_before=$(cat "$data/devices.json")
settings_before=$(cat "$data/settings.json")

full_disk_error='{"error":{"message":"'*'","type":"orvel_desktop"}}'
answer=$(call one POST devices/forget '{"id":"three"}')
[[ $answer == 500\ $full_disk_error ]] || fail "forgetting on a full disk: $answer"
answer=$(call three GET devices)
[[ $answer == '200 {"devices":'*'"id":"three"'* ]] || fail "a device whose forgetting failed: $answer"
answer=$(call one POST pair '{"code":"'"$(code_in 30)"'","name":"Second"}')
[[ $answer == 500\ $full_disk_error ]] || fail "pairing on a full disk: $answer"
answer=$(call one POST browser/jobs '{"goal":"Fetch the invoice","scope":{"sites":["*.example.com"]}}')
[[ $answer != 200\ * && $answer == *\ $full_disk_error ]] || fail "a browser job on a full disk: $answer"
answer=$(call one GET browser/extension/next)
[[ $answer == '200 {"kind":"idle"}' ]] || fail "the extension was handed a job that wasn't saved: $answer"
# The phone's choices kept in the settings: the Claude Code folder and the
# Claude account. Each answers the error, and the next look shows no change.
answer=$(call one POST cli/folder '{"path":"'"$work"'"}')
[[ $answer == 500\ $full_disk_error ]] || fail "choosing the Claude Code folder on a full disk: $answer"
answer=$(call one GET "cli/folders?path=$work")
[[ $answer == '200 {"chosen":"",'* ]] || fail "a Claude Code folder chosen on a full disk is in force: $answer"
answer=$(call one POST claude/accounts '{"id":"acc-1","name":"Work","choose":true}')
[[ $answer == 500\ $full_disk_error ]] || fail "choosing a Claude account on a full disk: $answer"
answer=$(call one GET claude/accounts)
[[ $answer == '200 {"accounts":[],"chosen":""}' ]] || fail "a Claude account chosen on a full disk is in force: $answer"
[[ $(cat "$data/devices.json") == "$devices_before" ]] || fail "devices.json changed on a full disk"
[[ $(cat "$data/settings.json") == "$settings_before" ]] || fail "settings.json changed on a full disk"

# Room again, and a restart: nothing of the failed changes is there.
rm "$data/filler"
stop_app
start_app "$app" "$home"
answer=$(call three GET devices)
[[ $answer == '200 {"devices":'*'"id":"three"'* ]] || fail "after the restart the device forgotten on a full disk: $answer"
# Four verified phones, less the one forgotten with its device.
[[ $(verified_phones) == 3 ]] || fail "a phone paired on a full disk was stored"
answer=$(call one GET browser/extension/next)
[[ $answer == '200 {"kind":"idle"}' ]] || fail "after the restart a job made on a full disk: $answer"
answer=$(call two GET devices)
[[ $answer == '401 '* ]] || fail "after the restart the unlinked phone got in: $answer"
answer=$(call one GET "cli/folders?path=$work")
[[ $answer == '200 {"chosen":"",'* ]] || fail "after the restart, a Claude Code folder chosen on a full disk: $answer"
answer=$(call one GET claude/accounts)
[[ $answer == '200 {"accounts":[],"chosen":""}' ]] ||
  fail "after the restart, a Claude account chosen on a full disk: $answer"

# devices.json cut short: set aside, and the unlinked phone still stays out.
stop_app
size=$(stat -c %s "$data/devices.json")
truncate -s $((size - 3)) "$data/devices.json"
start_app "$app" "$home"
answer=$(call two GET devices)
[[ $answer == '401 '* ]] || fail "with devices.json cut, the unlinked phone got in: $answer"
compgen -G "$data/devices.json.unreadable-*" >/dev/null || fail "the cut devices.json wasn't kept aside"
answer=$(call three GET devices)
[[ $answer == '200 {"devices":'*'"id":"three"'* ]] || fail "with devices.json cut, the list lost a device: $answer"

# A pipe and an endless file in the stores' places: the program starts and answers.
stop_app
rm -f "$data/identity.json" "$data/devices.json"
mkfifo "$data/identity.json"
ln -s /dev/zero "$data/devices.json"
start_app "$app" "$home"
answer=$(call two GET devices)
[[ $answer == '401 '* ]] || fail "with devices.json a link to /dev/zero, the unlinked phone got in: $answer"
[[ -f $data/identity.json ]] || fail "the pipe as identity.json wasn't replaced"
compgen -G "$data/identity.json.unreadable-*" >/dev/null || fail "the pipe as identity.json wasn't kept aside"
stop_app

# The window's commands. Keep-running meets a systemctl that does what it is
# told (a unit counts as enabled while its file is there), so that its save is
# reached; the start at login writes to a tmpfs of its own, filled too.
[[ -x $host ]] || fail "orvel_ui_host is missing beside $2"
mkdir -p "$work/bin" "$home/.config/autostart"
printf '%s\n' '#!/bin/sh' 'for unit; do :; done' \
  'if [ "$2" = is-enabled ]; then' \
  '  if [ -f "$HOME/.config/systemd/user/$unit" ]; then echo enabled; exit 0; fi' \
  '  echo disabled; exit 1' 'fi' 'exit 0' >"$work/bin/systemctl"
chmod +x "$work/bin/systemctl"
autostart="$home/.config/autostart"
mount -t tmpfs -o size=64k tmpfs "$autostart" || fail "no second tmpfs could be mounted"
trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done; umount -l "$autostart"; umount -l "$data"; cleanup' EXIT

# state_of KEY: one key of the window's state, as JSON.
state_of() {
  invoke get_state | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["value"][sys.argv[1]]))' "$1"
}

start_ui_host "$host" "$home"
answer=$(call five GET devices)
[[ $answer == '200 {"devices":'*'"id":"five"'* ]] || fail "a new phone listing its devices: $answer"
dd if=/dev/zero of="$data/filler" bs=4k 2>/dev/null || true
dd if=/dev/zero of="$autostart/filler" bs=4k 2>/dev/null || true
devices_before=$(cat "$data/devices.json")
settings_before=$(cat "$data/settings.json")

not_saved="{\"error\":\"Orvel Desktop couldn't save its settings, so "
form='{"port":9999,"openai_key":"sk-new","ollama_url":"http://127.0.0.1:9","use_openai":false,"use_ollama":false,'
form+='"use_chatgpt":false,"use_bridge":false,"bridge_url":"http://127.0.0.1:9/bridge","use_claude_desktop":false,'
form+='"claude_reply_dir":"","keep_text_copies":true}'
commands=(
  "unlink_device|{\"id\":\"five\"}|{\"error\":\"Orvel Desktop couldn't save the devices list, so the device is still linked.*"
  "new_access_code|{}|$not_saved*"
  "twofa_disable|{}|$not_saved*"
  "account_sign_out|{}|$not_saved*"
  "chatgpt_sign_out|{}|$not_saved*"
  "gdrive_save_client|{\"id\":\"client-1\",\"secret\":\"shh\"}|{\"error\":\"Orvel Desktop couldn't save the Google Drive settings*"
  "remove_device|{\"id\":\"one\"}|$not_saved*"
  "set_model_enabled|{\"id\":\"ollama/qwen:7b\",\"enabled\":false}|$not_saved*"
  "save_settings|{\"patch\":$form}|$not_saved*"
  "set_keep_running|{\"on\":true}|{\"error\":\"Couldn't keep Orvel running: its settings couldn't be saved.*"
  "set_autostart|{\"on\":true}|{\"error\":\"Couldn't set Orvel to start at login: the disk is full.\"}"
)
for entry in "${commands[@]}"; do
  IFS='|' read -r command args expected <<<"$entry"
  answer=$(invoke "$command" "$args")
  [[ $answer == $expected ]] || fail "$command on a full disk: $answer"
done
[[ $(state_of keep_running) == false ]] || fail "keep-running shows on after a switch that wasn't saved"
[[ $(state_of autostart) == false ]] || fail "the start at login shows on after a switch that wasn't saved"
[[ $(state_of port) == "$port" ]] || fail "a settings form that wasn't saved is in force"
[[ $(state_of require_2fa) == true ]] || fail "two-step verification went off unsaved"
! compgen -G "$home/.config/systemd/user/*" >/dev/null || fail "a keep-running task was left without its setting"
answer=$(call five GET devices)
[[ $answer == '200 {"devices":'* ]] || fail "a phone whose unlinking failed, or the old access code: $answer"
[[ $(cat "$data/devices.json") == "$devices_before" ]] || fail "devices.json changed on a full disk"
[[ $(cat "$data/settings.json") == "$settings_before" ]] || fail "settings.json changed on a full disk"

# Room again, and a restart: the phone, the code and the verified phone are as they were.
rm "$data/filler" "$autostart/filler"
# The host runs until it is killed.
kill -KILL "$pid"
wait_for_end "$pid"
start_app "$app" "$home"
answer=$(call five GET devices)
[[ $answer == '200 {"devices":'*'"id":"five"'* ]] || fail "after the restart, a phone unlinked on a full disk: $answer"
[[ $(verified_phones) == 3 ]] || fail "after the restart, a verified phone removed on a full disk is gone"
stop_app
echo "forgetting, pairing, a browser job and the window's commands on a full disk, a cut devices.json, a pipe and /dev/zero as stores: ok"
