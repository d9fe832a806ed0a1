// An agent's side of the approvals server, with the MCP TypeScript SDK as
// agents use it: its stdio client starts the approval helper exactly as the
// MCP configuration that Orvel Desktop wrote says, and asks to run a command.
// The phone's side answers through the approvals routes.
// Arguments: the SDK's node_modules folder, the MCP configuration file, the
// API's base address, the access code, and "allow" (the phone says yes) or
// "unanswered" (nobody answers; the program's waits are shortened).
'use strict';
const assert = require('assert');
const fs = require('fs');

const [modules, configFile, base, code, mode] = process.argv.slice(2);
const load = (name) => require(require.resolve(name, { paths: [modules] }));
const { Client } = load('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = load('@modelcontextprotocol/sdk/client/stdio.js');

const auth = { Authorization: `Bearer ${code}` };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waiting() {
  const answer = await fetch(`${base}/v1/orvel/approvals`, { headers: auth });
  assert.strictEqual(answer.status, 200);
  return (await answer.json()).waiting;
}

// Polls the phone's list (bounded) until `count` questions wait.
async function waitFor(count) {
  for (let i = 0; i < 200; i += 1) {
    const list = await waiting();
    if (list.length === count) return list;
    await sleep(50);
  }
  throw new Error(`the list never held ${count} questions`);
}

async function main() {
  const server = JSON.parse(fs.readFileSync(configFile, 'utf8')).mcpServers.orvel;
  const transport = new StdioClientTransport({ command: server.command, args: server.args, stderr: 'inherit' });
  const client = new Client({ name: 'e2e-agent', version: '1.0.0' });
  await client.connect(transport);
  assert.deepStrictEqual(client.getServerVersion(), { name: 'orvel', version: '1' });
  const { tools } = await client.listTools();
  assert.deepStrictEqual(tools.map((t) => t.name), ['approve']);
  assert.deepStrictEqual(tools[0].inputSchema.required, ['tool_name', 'input']);

  const input = { command: 'git push', description: 'Send the commits' };
  const call = client.callTool({ name: 'approve', arguments: { tool_name: 'Bash', input, tool_use_id: 't1' } },
    undefined, { timeout: 60000 });
  const [question] = await waitFor(1);
  assert.strictEqual(question.what, 'Run a command: git push');
  assert.strictEqual(question.detail, 'Send the commits');
  assert.match(question.id, /^a\d+$/);

  if (mode === 'allow') {
    const answer = await fetch(`${base}/v1/orvel/approvals/answer`, {
      method: 'POST', headers: { ...auth, 'Content-Type': 'application/json' },
      body: JSON.stringify({ id: question.id, allow: true }),
    });
    assert.deepStrictEqual(await answer.json(), { answered: true });
  }
  const result = await call;
  assert.strictEqual(result.isError, undefined);
  assert.strictEqual(result.content.length, 1);
  assert.strictEqual(result.content[0].type, 'text');
  const decision = JSON.parse(result.content[0].text);
  if (mode === 'allow') {
    assert.deepStrictEqual(decision, { behavior: 'allow', updatedInput: input });
  } else {
    assert.deepStrictEqual(decision, {
      behavior: 'deny', message: "Zad said no to that from his phone (or didn't answer in time).",
    });
  }
  assert.deepStrictEqual(await waiting(), []);
  await client.close();
}

main().then(() => console.log(`approvals through the MCP SDK (${mode}): ok`), (error) => {
  console.error(error);
  process.exit(1);
});
