#!/usr/bin/env bash
# The OpenAI Node SDK lists the phone's models from the running program: a
# fresh refresh asks the fake `claude`, the ChatGPT backend, the OpenAI API
# and Ollama (fakes on 127.0.0.1), and only the switched-on models come back.
set -euo pipefail
app="$1"
source "$(dirname "$0")/support.sh"
build="$(cd "$(dirname "$app")" && pwd)"
e2e_app="$build/tests/orvel_e2e_app"
fake="$build/tests/orvel_fake_model_lists"
fake_claude="$build/tests/orvel_fake_claude"
sdk="$build/e2e-node/node_modules"
command -v node >/dev/null || skip "node is not installed (scripts/install-deps installs it)"
[[ -f $sdk/openai/package.json ]] || skip "the OpenAI Node SDK is not installed (scripts/install-deps installs it)"
[[ -x $e2e_app && -x $fake && -x $fake_claude ]] || fail "the end-to-end helpers are not built"

"$fake" >"$work/fake.out" 2>"$work/fake.log" &
pids+=($!)
within 50 test -s "$work/fake.out" || fail "the fake model lists did not start"
lists=$(head -n 1 "$work/fake.out")

mkdir -p "$work/bin"
ln -s "$fake_claude" "$work/bin/claude"

# Signed in to ChatGPT for years, with a key for the OpenAI API; one ChatGPT
# model switched off by the person already.
port=$(free_port) || fail "no free port"
code="orvel-e2e3-test-code"
data="$work/.config/com.quarn.orvel.desktop"
mkdir -p "$data"
cat >"$data/settings.json" <<JSON
{"port": $port, "use_bridge": false, "access_code": "$code", "openai_key": "sk-e2e",
 "ollama_url": "$lists/", "disabled": ["chatgpt/gpt-5-mini"],
 "chatgpt": {"access": "e2e-access", "refresh": "", "id_token": "", "account_id": "acc-e2e",
             "expires_at": 4102444800000}}
JSON

env -u DISPLAY -u WAYLAND_DISPLAY -u USERPROFILE HOME="$work" TMPDIR="$work" PATH="$work/bin:$PATH" \
  FAKE_CLAUDE_LOG="$work/claude-calls.log" \
  "$e2e_app" --chatgpt-backend "$lists" --openai-api "$lists" 2>"$work/app.log" &
pids+=($!)
within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "the program does not listen on port $port"

timeout 90 node "$(dirname "$0")/models_sdk.cjs" "$sdk" "http://127.0.0.1:$port/v1" "$code" \
  >"$work/sdk.log" 2>&1 || fail "the SDK run failed: $(cat "$work/sdk.log")"

# The models seen are saved, the dated and older OpenAI models switched off.
python3 - "$data/settings.json" <<'PY' || fail "settings.json: $(cat "$data/settings.json")"
import json, sys
settings = json.load(open(sys.argv[1]))
assert settings["disabled"] == ["chatgpt/gpt-5-mini", "openai/gpt-4", "openai/gpt-4o-2024-08-06"], settings["disabled"]
for seen in ["claude-cli/opus", "chatgpt/gpt-5-mini", "openai/gpt-4", "ollama/llama3.2:latest"]:
    assert seen in settings["known"], seen
PY
grep -q '"--version"' "$work/claude-calls.log" || fail "the fake claude was not asked for its version"
echo "the OpenAI Node SDK lists the switched-on models: ok"
