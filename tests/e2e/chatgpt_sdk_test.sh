#!/usr/bin/env bash
# The OpenAI Node SDK, as people use it, streams a "chatgpt/…" answer through
# the running program (and asks for one whole), while the program's ChatGPT
# backend is a fake on 127.0.0.1.
set -euo pipefail
app="$1"
source "$(dirname "$0")/support.sh"
build="$(cd "$(dirname "$app")" && pwd)"
e2e_app="$build/tests/orvel_e2e_app"
fake="$build/tests/orvel_fake_chatgpt"
sdk="$build/e2e-node/node_modules"
command -v node >/dev/null || skip "node is not installed (scripts/install-deps installs it)"
[[ -f $sdk/openai/package.json ]] || skip "the OpenAI Node SDK is not installed (scripts/install-deps installs it)"
[[ -x $e2e_app && -x $fake ]] || fail "the end-to-end helpers are not built"

"$fake" "$work/backend-requests.log" >"$work/fake.out" 2>"$work/fake.log" &
pids+=($!)
within 50 test -s "$work/fake.out" || fail "the fake backend did not start"
backend=$(head -n 1 "$work/fake.out")

# Signed in already, with an access token that lives for years: no renewal.
port=$(free_port) || fail "no free port"
code="orvel-e2e2-test-code"
mkdir -p "$work/.config/com.quarn.orvel.desktop"
cat >"$work/.config/com.quarn.orvel.desktop/settings.json" <<JSON
{"port": $port, "use_bridge": false, "access_code": "$code",
 "chatgpt": {"access": "e2e-access", "refresh": "", "id_token": "", "account_id": "acc-e2e",
             "expires_at": 4102444800000}}
JSON

env -u DISPLAY -u WAYLAND_DISPLAY -u USERPROFILE HOME="$work" TMPDIR="$work" \
  "$e2e_app" --chatgpt-backend "$backend" 2>"$work/app.log" &
pids+=($!)
greeting() {
  timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port
    printf 'GET /v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
    cat <&3" 2>/dev/null | grep -q "Orvel Desktop is running"
}
within 100 greeting || fail "the program does not answer on port $port"

timeout 60 node "$(dirname "$0")/chatgpt_sdk.cjs" "$sdk" "http://127.0.0.1:$port/v1" "$code" \
  >"$work/sdk.log" 2>&1 || fail "the SDK run failed: $(cat "$work/sdk.log")"

# The backend got the stored sign-in.
grep -qi "^authorization: Bearer e2e-access" "$work/backend-requests.log" || fail "no access token reached the backend"
grep -qi "^chatgpt-account-id: acc-e2e" "$work/backend-requests.log" || fail "no account id reached the backend"
# The picture it drew is kept on this PC, once per answer.
[[ $(ls "$work/Orvel/created" | grep -c '^made-.*\.png$') == 2 ]] || fail "the made pictures are not in Orvel/created"
echo "the OpenAI Node SDK streams a ChatGPT answer: ok"
