#!/usr/bin/env bash
# Claude Code answers through the running program with a fake `claude` first
# on PATH (streamed with keep-alive comments while the run goes on, and
# whole); then the MCP TypeScript SDK, as a coding agent, starts the approval
# helper exactly as the written MCP configuration says and asks to run a
# command: once the phone's side says yes, once nobody answers (in a copy of
# the program whose waits are a thousand times shorter).
set -euo pipefail
app="$1"
source "$(dirname "$0")/support.sh"
build="$(cd "$(dirname "$app")" && pwd)"
e2e_app="$build/tests/orvel_e2e_app"
fake_claude="$build/tests/orvel_fake_claude"
sdk="$build/e2e-node/node_modules"
command -v node >/dev/null || skip "node is not installed (scripts/install-deps installs it)"
[[ -f $sdk/@modelcontextprotocol/sdk/package.json ]] \
  || skip "the MCP TypeScript SDK is not installed (scripts/install-deps installs it)"
command -v python3 >/dev/null || fail "python3 is missing (scripts/install-deps installs it)"
command -v curl >/dev/null || fail "curl is missing"
[[ -x $e2e_app && -x $fake_claude ]] || fail "the end-to-end helpers are not built"

mkdir -p "$work/bin"
ln -s "$fake_claude" "$work/bin/claude"
code="orvel-e2e-approvals-code"

# start NAME COMMAND...: runs it headless with HOME=$work/NAME on a port of its
# own (set in $port), the fake `claude` first on PATH.
start() {
  local name=$1; shift
  local home="$work/$name"
  port=$(free_port) || fail "no free port"
  mkdir -p "$home/.config/com.quarn.orvel.desktop"
  printf '{"port": %s, "use_bridge": false, "access_code": "%s"}' "$port" "$code" \
    >"$home/.config/com.quarn.orvel.desktop/settings.json"
  env -u DISPLAY -u WAYLAND_DISPLAY -u USERPROFILE HOME="$home" TMPDIR="$home" PATH="$work/bin:$PATH" \
    FAKE_CLAUDE_LOG="$work/$name-claude.jsonl" FAKE_CLAUDE_STDOUT="Hello from the fake" "$@" 2>"$work/$name.log" &
  pids+=($!)
  within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "$name: the server did not start"
}

# chat STREAM FILE: one chat for claude-cli/sonnet, its answer into FILE.
chat() {
  curl -sS -N -m 60 -H "Authorization: Bearer $code" -H 'Content-Type: application/json' \
    -d "{\"model\":\"claude-cli/sonnet\",\"stream\":$1,\"messages\":[{\"role\":\"user\",\"content\":\"Hi\"}]}" \
    "http://127.0.0.1:$port/v1/chat/completions" >"$2"
}

agent() {
  timeout 90 node "$(dirname "$0")/approvals_mcp.cjs" "$sdk" "$work/$1/Orvel/orvel-approve.mcp.json" \
    "http://127.0.0.1:$port" "$code" "$2" >"$work/agent-$2.log" 2>&1 || fail "the agent ($2) failed: $(cat "$work/agent-$2.log")"
}

# Every run takes a little over ten seconds: one keep-alive comment first.
start main env FAKE_CLAUDE_DELAY_MS=10500 "$app"
chat true "$work/streamed.txt" &
streamed=$!
chat false "$work/whole.json" || fail "the whole answer failed"
wait $streamed || fail "the streamed answer failed"
[[ $(cat "$work/whole.json") == '{"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello from the fake","role":"assistant"}}],"model":"claude-cli/sonnet","object":"chat.completion"}' ]] \
  || fail "whole answer: $(cat "$work/whole.json")"
expected_stream=$': still thinking\n\ndata: {"choices":[{"delta":{"content":"Hello from the fake","role":"assistant"},"finish_reason":"stop","index":0}],"model":"claude-cli/sonnet","object":"chat.completion.chunk"}\n\ndata: [DONE]'
[[ $(cat "$work/streamed.txt") == "$expected_stream" ]] || fail "streamed answer: $(cat "$work/streamed.txt")"
# Claude Code ran in the attachments folder with the prompt on its input (the
# model list's version probe at start is not a chat run).
python3 - "$work/main-claude.jsonl" "$work/main" <<'PY' || fail "the runs of claude: $(cat "$work/main-claude.jsonl")"
import json, sys
runs = [json.loads(line) for line in open(sys.argv[1])]
runs = [run for run in runs if run["argv"] != ["--version"]]
home = sys.argv[2]
assert len(runs) == 2, runs
for run in runs:
    assert run["cwd"] == home + "/Orvel/attachments", run
    assert run["stdin"] == "Hi", run
    assert run["argv"][:3] == ["--print", "--model", "sonnet"], run
    assert run["argv"][run["argv"].index("--mcp-config") + 1] == home + "/Orvel/orvel-approve.mcp.json", run
PY

agent main allow

start short env FAKE_CLAUDE_DELAY_MS=0 "$e2e_app" --wait-divisor 1000
chat false "$work/short.json" || fail "the short copy's chat failed"
agent short unanswered
echo "Claude Code answers and approvals through the MCP SDK: ok"
