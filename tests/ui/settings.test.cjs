// The settings form: the patch it sends, when it sends it, and the fields a
// reload must leave alone; the switches that have commands of their own.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.cjs");

const browser = new h.Browser();
before(() => browser.start());
after(() => browser.stop());

const PATCH_KEYS = ["port", "openai_key", "ollama_url", "use_openai", "use_ollama", "use_chatgpt", "use_bridge",
  "bridge_url", "use_claude_desktop", "keep_text_copies", "claude_reply_dir", "claude_cli_dir"];

const patches = async (page) => (await h.callsOf(page, "save_settings")).map((c) => c.args.patch);

test("a flipped switch saves the whole patch, in its order, from the state", async () => {
  const page = await browser.open(h.baseTable());
  await page.click('#menu [data-page="answers"]');
  await page.click("#use_openai + span");
  await h.settle(page);
  const [patch] = await patches(page);
  assert.deepEqual(Object.keys(patch), PATCH_KEYS);
  assert.deepEqual(patch, {
    port: 8787, openai_key: "sk-test", ollama_url: "http://localhost:11434", use_openai: true, use_ollama: true,
    use_chatgpt: true, use_bridge: true, bridge_url: "wss://bridge.invalid", use_claude_desktop: true,
    keep_text_copies: true, claude_reply_dir: "/home/me/Orvel/attachments", claude_cli_dir: "/home/me/work",
  });
});

test("a port that does not parse, or 0, saves 8787", async () => {
  const page = await browser.open(h.baseTable({ get_state: { value: h.baseState({ port: 9000 }) } }));
  await page.click('#menu [data-page="options"]');
  for (const typed of ["abc", "0", "9100"]) {
    await page.fill("#port", typed).catch(() => page.evaluate((v) => { document.getElementById("port").value = v; }, typed));
    await page.dispatchEvent("#port", "change");
  }
  await h.settle(page);
  assert.deepEqual((await patches(page)).map((p) => p.port), [8787, 8787, 9100]);
});

test("the OpenAI key saves once, 700 ms after the last key, and a reload leaves it as typed", async () => {
  const page = await browser.open(h.baseTable());
  await page.click('#menu [data-page="answers"]');
  await page.fill("#openai_key", "");
  for (const ch of "sk-new") {
    await page.press("#openai_key", ch === "-" ? "Minus" : ch);
    await page.clock.runFor(300);
  }
  // A state reload in the middle of the typing.
  await h.emit(page, "state-changed", null);
  await page.clock.runFor(100);
  await h.settle(page);
  assert.equal(await page.inputValue("#openai_key"), "sk-new");
  assert.deepEqual(await patches(page), []);
  // 400 ms have passed since the last key.
  await page.clock.runFor(299);
  assert.deepEqual(await patches(page), []);
  await page.clock.runFor(1);
  await h.settle(page);
  assert.deepEqual((await patches(page)).map((p) => p.openai_key), ["sk-new"]);
});

test("fields without focus follow each reload", async () => {
  const page = await browser.open(h.baseTable());
  await h.setAnswer(page, "get_state", { value: h.baseState({ ollama_url: "http://127.0.0.1:9999", bridge_url: "wss://b2.invalid" }) });
  await h.emit(page, "state-changed", null);
  await page.clock.runFor(60);
  await h.settle(page);
  assert.equal(await page.inputValue("#ollama_url"), "http://127.0.0.1:9999");
  assert.equal(await page.inputValue("#bridge_url"), "wss://b2.invalid");
});

test("nothing is saved before the first state has filled the form", async () => {
  const page = await browser.open(h.baseTable({ get_state: { hold: true } }));
  await page.click('#menu [data-page="options"]');
  await page.click("#use_bridge + span");
  await h.settle(page);
  assert.deepEqual(await patches(page), []);
});

test("a failed save is toasted with its text, which fades after 2200 ms", async () => {
  const page = await browser.open(h.baseTable({ save_settings: { error: "Port 80 is taken." } }));
  await page.click('#menu [data-page="options"]');
  await page.click("#use_bridge + span");
  await h.settle(page);
  assert.equal(await h.text(page, "#toast"), "Port 80 is taken.");
  assert.equal(await page.locator("#toast.show").count(), 1);
  await page.clock.runFor(2199);
  assert.equal(await page.locator("#toast.show").count(), 1);
  await page.clock.runFor(1);
  assert.equal(await page.locator("#toast.show").count(), 0);
});

test("Start with Windows and keep running call their own commands and go back on failure", async () => {
  const page = await browser.open(h.baseTable({
    set_autostart: { error: "No autostart folder." },
    set_keep_running: { value: null },
  }));
  await page.click('#menu [data-page="options"]');
  assert.equal(await page.isChecked("#autostart"), true);
  await page.click("#autostart + span");
  await h.settle(page);
  assert.equal(await page.isChecked("#autostart"), true);
  assert.equal(await h.text(page, "#toast"), "No autostart folder.");
  await page.click("#keep_running + span");
  await h.settle(page);
  assert.equal(await h.text(page, "#toast"), "Orvel will keep itself running");
  assert.deepEqual((await h.callsOf(page, "set_keep_running")).map((c) => c.args), [{ on: true }]);
  assert.deepEqual(await patches(page), []);
});

test("a switch's failure stays under it after the toast, until clicked away or the next change works", async () => {
  const reason = "Failed to connect to bus: No medium found";
  const page = await browser.open(h.baseTable({ set_keep_running: { error: reason } }), { storage: { page: "options" } });
  const failure = async () => [await page.isVisible("#keep_running-failure"), await h.text(page, "#keep_running-failure")];
  await page.click("#keep_running + span");
  await h.settle(page);
  assert.equal(await page.isChecked("#keep_running"), false);
  assert.deepEqual(await failure(), [true, reason]);
  await page.clock.runFor(10000);
  assert.equal(await page.locator("#toast.show").count(), 0);
  assert.deepEqual(await failure(), [true, reason]);
  await page.click("#keep_running-failure");
  assert.deepEqual(await failure(), [false, ""]);
  // Failed again, then switched with success: the old failure goes.
  await page.click("#keep_running + span");
  await h.settle(page);
  assert.deepEqual(await failure(), [true, reason]);
  await h.setAnswer(page, "set_keep_running", { value: null });
  await page.click("#keep_running + span");
  await h.settle(page);
  assert.deepEqual(await failure(), [false, ""]);
  assert.equal(await page.isVisible("#autostart-failure"), false);
});

test("Test connection shows its answer under the button", async () => {
  const page = await browser.open(h.baseTable({ test_connection: { hold: true } }));
  await page.click('#menu [data-page="options"]');
  await page.click("#test-connection");
  assert.equal(await page.isDisabled("#test-connection"), true);
  assert.equal(await h.text(page, "#test-result"), "Checking…");
  await page.evaluate(() => window.__mock.release("test_connection", { value: "A phone can reach this PC." }));
  await h.settle(page);
  assert.equal(await h.text(page, "#test-result"), "A phone can reach this PC.");
  assert.equal(await page.isDisabled("#test-connection"), false);

  // The program's sentence about a bridge that isn't set up, in the window's language.
  const german = await browser.open(h.baseTable({ test_connection: {
    value: "Answering on port 8787. The bridge isn't set up in this build, so phones must be on this network." } }),
  { storage: { orvel_language: "de", page: "options" } });
  await german.click("#test-connection");
  await h.settle(german);
  assert.equal(await h.text(german, "#test-result"),
    "Antwortet auf Port 8787. Die Bridge ist in diesem Build nicht eingerichtet, daher müssen Handys in diesem Netzwerk sein.");
});
