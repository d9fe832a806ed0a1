#!/usr/bin/env bash
# The tools server of the running program, driven by the MCP TypeScript SDK's
# HTTP client as an agent on this PC drives it (initialize, the tool list, a
# tool that answers and one that doesn't exist), then by the MCP conformance
# suite with the scenarios that apply to a server that offers tools only.
#
# The suite's other server scenarios don't apply: the tools-call-* ones
# (simple text, image, audio, embedded resource, mixed content, logging,
# error, progress, sampling, elicitation), json-schema-2020-12 and the
# elicitation ones call test tools of the suite's own reference server;
# logging-set-level, completion-complete, resources-* and prompts-* ask for
# capabilities this server doesn't offer; server-sse-* need server-sent
# event streams, and this server answers every message in its POST.
set -euo pipefail
app="$1"
source "$(dirname "$0")/support.sh"
build="$(cd "$(dirname "$app")" && pwd)"
modules="$build/e2e-node/node_modules"
conformance="$build/e2e-node/conformance/node_modules/@modelcontextprotocol/conformance/dist/index.js"
command -v node >/dev/null || skip "node is not installed (scripts/install-deps installs it)"
[[ -f $modules/@modelcontextprotocol/sdk/package.json ]] \
  || skip "the MCP TypeScript SDK is not installed (scripts/install-deps installs it)"

start_headless_app "$app" "$work/home"
url="http://127.0.0.1:$port/v1/orvel/tools/mcp"

timeout 60 node "$(dirname "$0")/tools_mcp.cjs" "$modules" "$url" >"$work/agent.log" 2>&1 \
  || fail "the agent failed: $(cat "$work/agent.log")"

# The suite needs a newer Node than Debian 12's (20 or later).
node_major=$(node -p 'process.versions.node.split(".")[0]')
if ((node_major < 20)); then
  echo "the conformance suite needs Node 20 or later; skipped its scenarios"
elif [[ ! -f $conformance ]]; then
  skip "the MCP conformance suite is not installed (scripts/install-deps installs it)"
else
  # It writes its results into the folder it runs in.
  cd "$work"
  for scenario in server-initialize ping tools-list; do
    timeout 60 node "$conformance" server --url "$url" --scenario "$scenario" >"$work/conformance-$scenario.log" 2>&1 \
      || fail "conformance $scenario: $(cat "$work/conformance-$scenario.log")"
  done
fi
echo "the tools server through the MCP SDK and the conformance suite: ok"
