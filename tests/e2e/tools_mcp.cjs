// An agent on this PC with the MCP TypeScript SDK's HTTP client: it connects
// to the tools server, lists the tools and calls one that answers and one
// that doesn't exist.
// Arguments: the SDK's node_modules folder and the tools server's address.
'use strict';
const assert = require('assert');

const [modules, url] = process.argv.slice(2);
const load = (name) => require(require.resolve(name, { paths: [modules] }));
const { Client } = load('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = load('@modelcontextprotocol/sdk/client/streamableHttp.js');

async function main() {
  const client = new Client({ name: 'e2e-agent', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  assert.deepStrictEqual(client.getServerVersion(), { name: 'orvel', version: '1' });
  assert.deepStrictEqual(client.getServerCapabilities(), { tools: {} });

  const { tools } = await client.listTools();
  assert.deepStrictEqual(tools.map((t) => t.name), [
    'make_image', 'browser_start', 'browser_status', 'browser_action', 'browser_complete', 'browser_cancel',
    'list_machines', 'send_file', 'drive_search', 'drive_download', 'print_file', 'route',
  ]);
  assert.deepStrictEqual(tools[6].inputSchema, { type: 'object', properties: {} });

  const machines = await client.callTool({ name: 'list_machines', arguments: {} });
  assert.deepStrictEqual(machines, { content: [{ type: 'text', text: 'Machines: none yet' }] });

  const unknown = await client.callTool({ name: 'teleport', arguments: { to: 'Mars' } });
  assert.deepStrictEqual(unknown, { content: [{ type: 'text', text: 'No tool called teleport' }], isError: true });

  await client.ping();
  await client.close();
}

main().then(() => console.log('tools through the MCP SDK: ok'), (error) => {
  console.error(error);
  process.exit(1);
});
