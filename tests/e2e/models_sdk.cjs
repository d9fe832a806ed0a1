// Lists Orvel Desktop's models with the OpenAI Node SDK and checks that
// exactly the switched-on ones come back, in the list's order, and that a
// wrong access code is refused.
// Arguments: the SDK's node_modules folder, the API's base address, the access code.
'use strict';
const assert = require('assert');
const path = require('path');

const [modules, baseURL, apiKey] = process.argv.slice(2);
const sdk = require(path.resolve(modules, 'openai'));
const OpenAI = sdk.OpenAI || sdk.default || sdk;

const expected = [
  ['claude-cli/fable', 'claude-cli'],
  ['claude-cli/opus', 'claude-cli'],
  ['claude-cli/sonnet', 'claude-cli'],
  ['claude-cli/haiku', 'claude-cli'],
  ['chatgpt/gpt-5', 'chatgpt'],
  ['openai/gpt-4o', 'openai'],
  ['ollama/llama3.2:latest', 'ollama'],
];

async function listed() {
  const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 60000 });
  const models = [];
  for await (const model of client.models.list()) models.push(model);
  assert.deepStrictEqual(models.map((m) => [m.id, m.owned_by]), expected);
  for (const m of models) assert.strictEqual(m.object, 'model');
}

async function refused() {
  const client = new OpenAI({ baseURL, apiKey: 'orvel-wrong', maxRetries: 0, timeout: 20000 });
  await assert.rejects(client.models.list(), (e) => e.status === 401 && e.message.includes('Model list: wrong access code.'));
}

listed()
  .then(refused)
  .then(() => console.log('ok'))
  .catch((e) => {
    console.error(e);
    process.exit(1);
  });
