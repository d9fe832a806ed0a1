// One chat with the OpenAI Node SDK through Orvel Desktop to the model server
// of named_upstream.py, which stamps each event with the time it was sent.
// Prints one JSON line: the delay (ms) of each event from being sent to
// arriving here, or the whole answer's time when not streamed.
// Arguments: the SDK's node_modules folder, the API's base address, the
// access code, "stream" or "whole".
'use strict';
const path = require('path');

const [modules, baseURL, apiKey, mode] = process.argv.slice(2);
const sdk = require(path.resolve(modules, 'openai'));
const OpenAI = sdk.OpenAI || sdk.default || sdk;

async function main() {
  const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 60000 });
  const ask = { model: 'ollama/llama3:latest', messages: [{ role: 'user', content: 'hello' }] };
  const started = Date.now();
  if (mode !== 'stream') {
    const answer = await client.chat.completions.create(ask);
    console.log(JSON.stringify({ text: answer.choices[0].message.content, ms: Date.now() - started }));
    return;
  }
  const delays = [];
  const stream = await client.chat.completions.create({ ...ask, stream: true });
  for await (const chunk of stream) {
    const text = chunk.choices[0] && chunk.choices[0].delta && chunk.choices[0].delta.content;
    if (text) delays.push(Date.now() - Number(text.trim()));
  }
  console.log(JSON.stringify({ delays, ms: Date.now() - started }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
