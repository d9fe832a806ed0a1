// My Chats against the real program (orvel_ui_host) and a stand-in `claude`:
// a Claude Code chat found in its transcript is opened, a message sent goes to
// `claude` in the chat's folder, and the answer it writes shows in the feed.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const h = require("./harness.cjs");
const { startHost, openHostPage, eventually } = require("./host.cjs");

const FAKE = process.env.ORVEL_FAKE_CLAUDE || "";
const skip = process.env.ORVEL_UI_HOST && FAKE ? false : "no orvel_ui_host or stand-in claude given";
const SESSION = "0b7c2a4e-5d1f-4c8e-9a3b-1e2f3a4b5c6d";

const browser = new h.Browser();
let host;
let work;
let bin;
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
  host = await startHost({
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
