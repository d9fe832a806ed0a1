// My Chats against the real program (orvel_ui_host) and a stand-in `claude`:
// a Claude Code chat found in its transcript is opened, a message sent goes to
// `claude` in the chat's folder, and the answer it writes shows in the feed.
// Two-step verification is on throughout: it binds phones, never the window,
// whose questions to this PC's models (here a stand-in Ollama) still answer.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const h = require("./harness.cjs");
const { startHost, openHostPage, eventually } = require("./host.cjs");

const FAKE = process.env.ORVEL_FAKE_CLAUDE || "";
const skip = process.env.ORVEL_UI_HOST && FAKE ? false : "no orvel_ui_host or stand-in claude given";
const SESSION = "0b7c2a4e-5d1f-4c8e-9a3b-1e2f3a4b5c6d";

const ACCESS = "e2e-code-5678";

const browser = new h.Browser();
let host;
let work;
let bin;

// Ollama's OpenAI-style chat route on 127.0.0.1: records each request body
// and answers with `ollama.answer` (status and body).
const ollama = { asked: [], answer: null, server: null, port: 0 };
function startOllama() {
  ollama.server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => { body += chunk; });
    req.on("end", () => {
      if (req.method !== "POST" || req.url !== "/v1/chat/completions") {
        res.writeHead(404).end();
        return;
      }
      ollama.asked.push(JSON.parse(body));
      res.writeHead(ollama.answer.status, { "content-type": "application/json" }).end(JSON.stringify(ollama.answer.body));
    });
  });
  return new Promise((resolve) => ollama.server.listen(0, "127.0.0.1", () => {
    ollama.port = ollama.server.address().port;
    resolve();
  }));
}
const transcriptOf = (home) =>
  path.join(home, ".claude", "projects", work.replace(/[^A-Za-z0-9]/g, "-"), SESSION + ".jsonl");
const line = (type, text, at) => JSON.stringify(type === "user"
  ? { type, timestamp: at, cwd: work, sessionId: SESSION, message: { role: "user", content: text } }
  : { type, timestamp: at, cwd: work, sessionId: SESSION,
      message: { model: "claude-e2e", role: "assistant", content: [{ type: "text", text }] } });

before(async () => {
  if (skip) return;
  // Claude Code names a chat's project folder after its work folder with
  // every "/" turned into "-", so the work folder has no "-" of its own.
  work = fs.mkdtempSync(path.join(os.tmpdir(), "orvelwork"));
  bin = fs.mkdtempSync(path.join(os.tmpdir(), "orvelbin"));
  fs.symlinkSync(FAKE, path.join(bin, "claude"));
  await browser.start();
  await startOllama();
  host = await startHost({
    settings: {
      access_code: ACCESS,
      require_2fa: true,
      totp_secret: "JBSWY3DPEHPK3PXP",
      ollama_url: "http://127.0.0.1:" + ollama.port,
    },
    env: (home) => ({
      PATH: bin + ":" + process.env.PATH,
      FAKE_CLAUDE_LOG: path.join(bin, "calls.jsonl"),
      FAKE_CLAUDE_TRANSCRIPT: transcriptOf(home),
      FAKE_CLAUDE_TRANSCRIPT_LINE: line("assistant", "Built it: all green.", new Date().toISOString()),
    }),
  });
  const transcript = transcriptOf(host.home);
  fs.mkdirSync(path.dirname(transcript), { recursive: true });
  const at = new Date(Date.now() - 60000).toISOString();
  fs.writeFileSync(transcript, [line("user", "Fix the build", at), line("assistant", "On it.", at)].join("\n") + "\n");
});
after(async () => {
  if (host) await host.stop();
  if (ollama.server) await new Promise((resolve) => ollama.server.close(resolve));
  await browser.stop();
  for (const dir of [work, bin]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const feedTexts = (page) => page.locator("#chat-feed .chat-turn .chat-text").allInnerTexts();

test("a Claude Code chat opened, a message sent through `claude` in its folder, the answer shown", { skip },
  async () => {
    const page = await openHostPage(browser, host);
    await page.click('#menu [data-page="chat"]');
    const row = page.locator("#chat-list .chat-row:has-text('Fix the build')");
    await eventually(() => row.count(), 15000, "the chat in the list");
    await row.first().click();
    await eventually(async () => (await feedTexts(page)).includes("On it."), 15000, "the chat's history");

    await page.fill("#chat-text", "make it pass");
    await page.press("#chat-text", "Enter");
    const calls = path.join(bin, "calls.jsonl");
    // The program also asks `claude --version` for the model list; the chat's call names the chat.
    const chatCall = () => fs.existsSync(calls) && fs.readFileSync(calls, "utf8").trim().split("\n")
      .map((l) => JSON.parse(l)).find((c) => c.argv.includes(SESSION));
    const call = await eventually(chatCall, 15000, "the call to claude");
    assert.equal(call.cwd, fs.realpathSync(work));
    assert.ok(call.argv.includes("make it pass") || call.stdin.includes("make it pass"), JSON.stringify(call));
    // The page asks for the history again every few seconds; the answer joins
    // the chat's last answer, as Claude's turns in a row do.
    await eventually(async () => (await feedTexts(page)).some((t) => t.endsWith("Built it: all green.")), 20000,
      "the answer");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

test("with two-step verification on, a phone without a verified token is refused and the window's chat answers",
  { skip }, async () => {
    const asked = { model: "ollama/llama3.2", messages: [{ role: "user", content: "Capital of France?" }] };
    ollama.answer = { status: 200, body: { choices: [{ message: { role: "assistant", content: "Paris" } }] } };
    const phone = await fetch(`http://127.0.0.1:${host.port}/v1/chat/completions`, {
      method: "POST",
      headers: { authorization: "Bearer " + ACCESS, "content-type": "application/json" },
      body: JSON.stringify(asked),
      signal: AbortSignal.timeout(10000),
    });
    assert.equal(phone.status, 401);
    assert.match((await phone.json()).error.message, /verified/);
    assert.deepEqual(ollama.asked, []);

    const page = await openHostPage(browser, host);
    const ask = (args) => page.evaluate((a) => window.__ORVEL__.core.invoke("desktop_ask", a)
      .then((value) => ({ value }), (err) => ({ error: String(err && err.message || err) })), args);
    assert.deepEqual(await ask(asked), { value: { images: null, text: "Paris" } });
    assert.equal(ollama.asked.length, 1);
    assert.equal(ollama.asked[0].model, "llama3.2");
    assert.deepEqual(ollama.asked[0].messages, asked.messages);

    // The model server's own refusal reaches the window as a failure, in its words.
    ollama.answer = { status: 500, body: { error: { message: "model crashed" } } };
    const failed = await ask(asked);
    assert.equal(failed.value, undefined);
    assert.match(failed.error, /^Ollama: .*model crashed/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
