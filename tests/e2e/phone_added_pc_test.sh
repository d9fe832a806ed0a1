#!/usr/bin/env bash
# A PC the phone added to another (POST /v1/orvel/machines with that PC's
# access code, no linking between the two) receives the files the other
# sends it, as a linked PC would: with its access code alone, and under
# two-step verification with the code and a verified phone's token, while
# the code alone is then refused. A PC that refuses says what to do on the
# sending side: link the two PCs.
set -euo pipefail
source "$(dirname "$0")/support.sh"
scenario="$(dirname "$2")/orvel_peers_scenario"
[[ -x $scenario ]] || fail "no $scenario"
command -v oathtool >/dev/null || fail "no oathtool (scripts/install-deps installs it)"
source "$(dirname "$0")/peers_support.sh"

inbox() { echo "$work/$1/Documents/Orvel/Inbox"; }
link_them='Link the two PCs from Other PCs in Orvel Desktop, then send it again.'

# phone_adds NAME REACH CODE: the phone adds a machine to a, with a's access code.
# The phone names itself as phones do, with the one device id it uses everywhere.
phone_adds() {
  local added
  added=$(curl -s -m 10 -H "Authorization: Bearer orvel-aaaa-aaaa-aaaa" -H "Content-Type: application/json" \
    -H "x-orvel-device: phone-1" -H "x-orvel-device-name: Phone" \
    -d "{\"name\":\"$1\",\"reach\":\"$2\",\"code\":\"$3\"}" "http://127.0.0.1:$a_port/v1/orvel/machines")
  [[ $added == '{"ok":true}' ]] || fail "adding $1 answered $added"
}

start a pcaaaa1 orvel-aaaa-aaaa-aaaa
start b pcbbbb2 orvel-bbbb-bbbb-bbbb
mkdir -p "$work/files"
head -c 1048600 /dev/urandom >"$work/files/report.pdf"

# b as the phone added it: b's own access code opens b's Inbox.
phone_adds Laptop "127.0.0.1:$b_port" orvel-bbbb-bbbb-bbbb
sent=$(ask a "send Laptop $work/files/report.pdf")
[[ $sent == "{\"ok\":\"Sent report.pdf to Laptop, saved as $(inbox b)/report.pdf\"}" ]] || fail "sending to b answered $sent"
cmp -s "$work/files/report.pdf" "$(inbox b)/report.pdf" || fail "the received file differs"

# A code b doesn't take: the refusal says what to do here, not on the phone.
phone_adds Stale "127.0.0.1:$b_port" orvel-not-bs-code
refused=$(ask a "send Stale $work/files/report.pdf")
[[ $refused == "{\"error\":\"Stale refused the file: Inbox: wrong access code. $link_them\"}" ]] ||
  fail "a refusal came out as $refused"
[[ $(find "$(inbox b)" -maxdepth 1 -type f | wc -l) == 1 ]] || fail "a refused file landed: $(ls "$(inbox b)")"

# c has two-step verification on: its access code alone is no phone's
# credential there; with a verified phone's token it is.
totp_secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ
more_settings=", \"require_2fa\": true, \"totp_secret\": \"$totp_secret\""
start c pccccc3 orvel-cccc-cccc-cccc
unset more_settings
# The token is bound to the phone's device id: a sends it under that id.
paired=$(curl -s -m 10 -H "Authorization: Bearer orvel-cccc-cccc-cccc" -H "Content-Type: application/json" \
  -H "x-orvel-device: phone-1" -H "x-orvel-device-name: Phone" \
  -d "{\"code\":\"$(oathtool --totp -b "$totp_secret")\",\"name\":\"Phone\"}" "http://127.0.0.1:$c_port/v1/orvel/pair")
token=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["token"])' "$paired") || fail "pairing answered $paired"

phone_adds Bare "127.0.0.1:$c_port" orvel-cccc-cccc-cccc
refused=$(ask a "send Bare $work/files/report.pdf")
[[ $refused == "{\"error\":\"Bare refused the file: This phone isn't verified yet. $link_them\"}" ]] ||
  fail "the code alone came out as $refused"
[[ ! -e $(inbox c)/report.pdf ]] || fail "the code alone delivered a file"

phone_adds Desk "127.0.0.1:$c_port" "orvel-cccc-cccc-cccc.$token"
sent=$(ask a "send Desk $work/files/report.pdf")
[[ $sent == "{\"ok\":\"Sent report.pdf to Desk, saved as $(inbox c)/report.pdf\"}" ]] || fail "sending to c answered $sent"
cmp -s "$work/files/report.pdf" "$(inbox c)/report.pdf" || fail "the file received by c differs"
echo "a PC the phone added receives files, with two-step verification too, and a refusal says to link the PCs: ok"
