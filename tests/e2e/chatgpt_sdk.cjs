// Asks Orvel Desktop for ChatGPT answers with the OpenAI Node SDK, streamed
// and whole, and checks what the SDK hands its user.
// Arguments: the SDK's node_modules folder, the API's base address, the access code.
'use strict';
const assert = require('assert');
const path = require('path');

const [modules, baseURL, apiKey] = process.argv.slice(2);
const sdk = require(path.resolve(modules, 'openai'));
const OpenAI = sdk.OpenAI || sdk.default || sdk;
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 20000 });
const messages = [{ role: 'user', content: 'Say hello' }];
const picture = Buffer.from('fake picture bytes').toString('base64');

async function streamed() {
  const stream = await client.chat.completions.create({ model: 'chatgpt/gpt-5', stream: true, messages });
  let text = '';
  let finish = null;
  let chunks = 0;
  const pictures = [];
  for await (const chunk of stream) {
    if (chunk.orvel_image !== undefined) {
      pictures.push(chunk.orvel_image);
      continue;
    }
    chunks += 1;
    assert.strictEqual(chunk.object, 'chat.completion.chunk');
    assert.strictEqual(chunk.model, 'chatgpt/gpt-5');
    assert.match(chunk.id, /^chatcmpl-[A-Za-z0-9_-]{16}$/);
    const choice = chunk.choices[0];
    if (chunks === 1) assert.deepStrictEqual(choice.delta, { content: '', role: 'assistant' });
    if (choice.delta.content) text += choice.delta.content;
    if (choice.finish_reason) finish = choice.finish_reason;
  }
  assert.strictEqual(text, 'Hello from the fake');
  assert.strictEqual(chunks, 5, 'the opening chunk, three pieces and the end');
  assert.strictEqual(finish, 'stop');
  assert.deepStrictEqual(pictures, [picture]);
}

async function whole() {
  const answer = await client.chat.completions.create({ model: 'chatgpt/gpt-5', messages });
  assert.strictEqual(answer.object, 'chat.completion');
  assert.strictEqual(answer.choices[0].message.content, 'Hello from the fake');
  assert.strictEqual(answer.choices[0].finish_reason, 'stop');
  assert.deepStrictEqual(answer.orvel_images, [picture]);
}

async function refused() {
  await assert.rejects(
    client.chat.completions.create({ model: 'nobody/x', messages }),
    (e) => e.status === 404 && e.message.includes("doesn't know the model"));
}

streamed()
  .then(whole)
  .then(refused)
  .then(() => console.log('ok'))
  .catch((e) => {
    console.error(e);
    process.exit(1);
  });
