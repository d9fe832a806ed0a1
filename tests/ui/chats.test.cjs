// My Chats: the kinds and the list, the three kinds of chat and their polls,
// the synced send with its agents, histories and approvals, pictures, saving
// as text and the list width.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.cjs");

const browser = new h.Browser();
before(() => browser.start());
after(() => browser.stop());

const MODELS = [
  { id: "chatgpt/gpt-5", backend: "chatgpt", enabled: true },
  { id: "chatgpt/gpt-6-astra", backend: "chatgpt", enabled: true },
  { id: "openai/gpt-4o", backend: "openai", enabled: false },
  { id: "ollama/llama3.2:latest", backend: "ollama", enabled: true },
  { id: "claude-cli/opus", backend: "claude-cli", enabled: true },
  { id: "claude-desktop/main", backend: "claude-desktop", enabled: true },
];

// A 1 x 1 picture, as Base64 and as the page shows stored pictures.
const PIXEL = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

function chatTable(overrides) {
  return h.baseTable(Object.assign({
    get_state: { value: h.baseState({ models: MODELS }) },
    my_chats: { value: { chats: [] } },
    cli_chats: { value: { chats: [] } },
    claude_desktop_chats: { value: { chats: [] } },
    refresh_models: { value: null },
    approvals_waiting: { value: { waiting: [] } },
    approvals_reply: { value: true },
  }, overrides || {}));
}

function message(id, role, text, extra) {
  return Object.assign({ id, role, text, time: 1, model: "", error: false, images: [], step: false }, extra || {});
}

async function openChats(page) {
  await page.click('#menu [data-page="chat"]');
  await h.settle(page);
}

const listTexts = (page) => page.locator("#chat-list > *").evaluateAll((rows) =>
  rows.map((r) => [...r.querySelectorAll(".chat-row-title, .chat-row-time")].map((x) => x.textContent).join(" | ")
    || r.textContent));
const feedTexts = (page) => page.locator("#chat-feed .chat-turn").evaluateAll((turns) =>
  turns.map((t) => (t.querySelector(".chat-said") ? t.querySelector(".chat-said").textContent + ": " : "> ") +
    t.querySelector(".chat-text").textContent));
const pickerEntries = (page) => page.locator("#chat-picker option").evaluateAll((o) => o.map((x) => [x.value, x.textContent]));
const argsOf = async (page, command) => (await h.callsOf(page, command)).map((c) => c.args);
const release = (page, command, answer) => page.evaluate(([c, a]) => window.__mock.release(c, a), [command, answer]);
const type = async (page, text) => {
  await page.fill("#chat-text", text);
  await page.press("#chat-text", "Enter");
  await h.settle(page);
};

test("labels of models and this PC's agents work out who answers a phone chat", async () => {
  const page = await browser.open(chatTable());
  const labels = await page.evaluate(() => [
    "claude-cli/opus", "claude-cli/fable", "claude-cli/mythos", "claude-desktop-id/abc", "chatgpt/gpt-6-astra",
    "openai/gpt-5.5", "chatgpt/o3-mini", "chatgpt/GPT", "ollama/llama3.2:latest", "ollama/qwen:7b", "other/thing",
  ].map(agentLabel));
  assert.deepEqual(labels, ["Claude Opus 5.5", "Claude Fable 5.1", "Claude Mythos", "Claude", "GPT-6 Astra",
    "GPT-5.5", "o3-mini", "GPT", "llama3.2", "qwen:7b", "other/thing"]);

  const u = (id) => ({ id, role: "user", text: "q" });
  const a = (id, model, extra) => Object.assign({ id, role: "assistant", text: "a", model }, extra || {});
  const cases = [
    ["the answerers after the person's last message, mapped to this PC",
      [u(1), a(2, "claude-cli/haiku"), u(3), a(4, "chatgpt/gpt-5"), a(5, "ollama/llama3.2:latest")],
      ["chatgpt/gpt-5", "ollama/llama3.2:latest"]],
    ["a phone's bare ChatGPT name; a model this PC lacks or has switched off is left out",
      [u(1), a(2, "gpt-5"), a(3, "deepseek-chat"), a(4, "openai/gpt-4o")], ["chatgpt/gpt-5"]],
    ["failed and step answers do not count, nor do repeats",
      [u(1), a(2, "gpt-6-astra", { error: true }), a(3, "chatgpt/gpt-5", { step: true }), a(4, "claude-cli/opus"),
        a(5, "claude-cli/opus")], ["claude-cli/opus"]],
    ["more than four answerers keep the first four",
      [u(1), ...["a", "b", "c", "d", "e"].map((n, i) => a(i + 2, "claude-cli/" + n))],
      ["claude-cli/a", "claude-cli/b", "claude-cli/c", "claude-cli/d"]],
    ["without a message of the person, the last 12 answers",
      [a(1, "chatgpt/gpt-5"), ...Array.from({ length: 12 }, (_, i) => a(i + 2, "claude-cli/opus"))], ["claude-cli/opus"]],
  ];
  for (const [what, messages, agents] of cases)
    assert.deepEqual(await page.evaluate((m) => agentsOf({ messages: m }), messages), agents, what);
});

test("the sub-menu lists the four kinds and those the phone has; a kind filters the list and heads the page", async () => {
  const page = await browser.open(chatTable({
    my_chats: { value: { chats: [
      { id: "m1", title: "Trip", kind: "grok", updatedAt: h.NOW - 120000 },
      { id: "m2", title: "", kind: "gpt", updatedAt: h.NOW },
      { id: "m3", title: "Mix", kind: "mixed", updatedAt: h.NOW },
    ] } },
    cli_chats: { value: { chats: [
      { id: "c1", title: "Fix build", folder: "C:\\Users\\me\\src\\orvel\\", lastActivity: h.NOW - 3600000, status: "idle" },
      { id: "c2", title: "Loose", folder: "", lastActivity: h.NOW, status: "idle" },
    ] } },
  }));
  // Drawn at start, before the page is ever opened.
  assert.deepEqual(await page.locator("#chat-menu button").allInnerTexts(), ["My GPT chats", "My Claude CLI chats",
    "My Claude Desktop chats", "My DeepSeek chats", "My Mixed chats", "My Grok chats"]);
  await openChats(page);
  assert.equal(await h.text(page, "#chat-title"), "My Chats");
  assert.deepEqual(await listTexts(page), ["New chat | ", "Claude Code chats on this PC", "Fix build | orvel · 1 hour ago",
    "Loose | just now", "Your Orvel chats (phone and tablet)", "Trip | 2 minutes ago", "Chat | just now", "Mix | just now"]);
  assert.deepEqual(await pickerEntries(page), [["kind:", "All my chats"], ["kind:gpt", "GPT"], ["kind:claude-cli", "Claude CLI"],
    ["kind:claude-desktop", "Claude Desktop"], ["kind:deepseek", "DeepSeek"], ["kind:mixed", "Mixed"], ["kind:grok", "Grok"]]);
  assert.ok((await h.commands(page)).includes("refresh_models"));

  await page.click("#chat-menu button:text('My Claude CLI chats')");
  await h.settle(page);
  assert.equal(await h.text(page, "#chat-title"), "Claude CLI chats");
  assert.deepEqual(await listTexts(page), ["New chat | ", "Fix build | orvel · 1 hour ago", "Loose | just now"]);
  assert.equal(await page.locator("#menu [data-page].active").count(), 0);
  assert.equal(await page.locator("#chat-menu button.active").innerText(), "My Claude CLI chats");
  // Leaving My Chats leaves one entry marked: the page's own.
  await page.click('#menu [data-page="options"]');
  assert.deepEqual(await page.locator("#menu button.active").allInnerTexts(), ["Options"]);
  await page.click('#menu [data-page="chat"]');
  await h.settle(page);
  assert.deepEqual(await page.locator("#menu button.active").allInnerTexts(), ["My Chats"]);
  await page.click("#chat-menu button:text('My Claude CLI chats')");
  await h.settle(page);

  await page.click("#chat-menu button:text('My DeepSeek chats')");
  await h.settle(page);
  assert.deepEqual(await listTexts(page), ["New chat | ", "No chats here yet."]);

  // From the picker: only the title, the sub-menu and the list change.
  await page.selectOption("#chat-picker", "kind:grok");
  await h.settle(page);
  assert.equal(await h.text(page, "#chat-title"), "Grok chats");
  assert.deepEqual(await listTexts(page), ["New chat | ", "Trip | 2 minutes ago"]);
  await page.selectOption("#chat-picker", "kind:");
  await h.settle(page);
  assert.equal(await h.text(page, "#chat-title"), "My Chats");
  assert.deepEqual(page.errors, []);
});

test("Claude Desktop chats: read-only composer, one load, and a late answer of another chat is not drawn", async () => {
  const page = await browser.open(chatTable({
    claude_desktop_chats: { value: { chats: [{ id: "s1", title: "Plans", when: h.NOW }, { id: "s2", title: "Notes", when: h.NOW }] } },
    claude_desktop_history: { hold: true },
  }));
  await openChats(page);
  await page.fill("#chat-text", "half typed");
  await page.click("#chat-menu button:text('My Claude Desktop chats')");
  await h.settle(page);
  assert.deepEqual(await listTexts(page), ["Plans | just now", "Notes | just now"]);
  for (const id of ["#chat-text", "#chat-send", "#chat-pick"]) assert.equal(await page.isDisabled(id), true, id);
  assert.equal(await page.inputValue("#chat-text"), "");
  assert.equal(await page.getAttribute("#chat-text", "placeholder"),
    "You cannot type to Claude Desktop via Orvel Desktop. Use Claude Desktop directly on your PC.");
  // In a narrow window the sentence takes lines: the empty box grows to show
  // them all, and goes back to one line when it is shown wide again.
  const boxHeight = () => page.evaluate(() => $("chat-text").clientHeight);
  const oneLine = await boxHeight();
  // The page hears of a new size at its next frame: wait for the box to
  // follow (a box that never does fails the check after the wait).
  const boxFollows = (check, arg) =>
    page.waitForFunction(check, arg, { timeout: 5000 }).catch(() => {});
  await page.setViewportSize({ width: 560, height: 800 });
  await boxFollows((min) => $("chat-text").clientHeight >= min, oneLine + 14);
  assert.ok(await boxHeight() >= oneLine + 14, "grown to " + await boxHeight() + " from " + oneLine);
  await page.setViewportSize({ width: 1200, height: 800 });
  await boxFollows((height) => $("chat-text").clientHeight === height, oneLine);
  assert.equal(await boxHeight(), oneLine);

  await page.click("#chat-list .chat-row:has-text('Plans')");
  await page.click("#chat-list .chat-row:has-text('Notes')");
  await release(page, "claude_desktop_history", { value: { messages: [{ at: "t", role: "user", text: "old" }] } });
  await h.settle(page);
  assert.deepEqual(await feedTexts(page), []);
  await release(page, "claude_desktop_history", { value: { messages: [
    { at: "t", role: "user", text: "hi" }, { at: "t", role: "tool", text: "x" }, { at: "t", role: "assistant", text: "hello" }] } });
  await h.settle(page);
  assert.deepEqual(await feedTexts(page), ["> hi", "Claude: hello"]);
  assert.equal(await h.text(page, "#chat-title"), "Notes");
  assert.equal(await page.locator("#chat-list .chat-row.open").innerText(), "Notes\njust now");
  await page.clock.runFor(20000);
  assert.deepEqual(await argsOf(page, "claude_desktop_history"), [{ id: "s1" }, { id: "s2" }]);

  await h.setAnswer(page, "claude_desktop_history", { error: "That chat isn't on this PC." });
  await page.click("#chat-list .chat-row:has-text('Plans')");
  await h.settle(page);
  assert.equal(await h.text(page, "#toast"), "That chat isn't on this PC.");

  await page.click("#chat-menu button:text('My GPT chats')");
  await h.settle(page);
  assert.equal(await page.isDisabled("#chat-text"), false);
  assert.equal(await page.getAttribute("#chat-text", "placeholder"), "Ask anything");
});

test("a Claude Code chat: polled every 4000 ms, sends with the chosen picture, switches model, stops off the page", async () => {
  const history = (texts) => ({ value: { messages: texts.map(([role, text]) => ({ role, text })), total: 1, from: 0 } });
  const page = await browser.open(chatTable({
    cli_chats: { value: { chats: [{ id: "c1", title: "Fix build", folder: "/home/me/orvel", lastActivity: h.NOW, status: "idle" }] } },
    cli_chat_history: history([["user", "hi"], ["thinking", "hmm"], ["step", "ran ls"], ["assistant", "hello"], ["tool", "out"]]),
    pick_picture: { value: "C:\\Users\\me\\Pictures\\cat.png" },
    cli_say: [{ value: null }, { error: "Claude Code isn't installed." }, { value: null }],
    my_devices: { value: [] },
  }));
  await openChats(page);
  await page.click("#chat-list .chat-row:has-text('Fix build')");
  await h.settle(page);
  assert.deepEqual(await feedTexts(page), ["> hi", "Claude: hello", "Claude: out"]);
  assert.equal(await h.text(page, "#chat-title"), "Fix build");
  assert.equal(await page.locator("#chat-agents").isVisible(), false);
  assert.deepEqual((await pickerEntries(page)).map((e) => e[1]),
    ["Claude's model…", "Claude Opus 5.5", "Claude Sonnet 5", "Claude Haiku 4.5", "Claude Fable 5.1"]);
  await page.clock.runFor(3999);
  assert.equal((await h.callsOf(page, "cli_chat_history")).length, 1);
  await page.clock.runFor(1);
  assert.deepEqual(await argsOf(page, "cli_chat_history"), [{ id: "c1", after: 0 }, { id: "c1", after: 0 }]);

  await page.click("#chat-pick");
  await h.settle(page);
  assert.equal(await page.locator("#chat-note").evaluate((n) => n.textContent), "Sending with: cat.png  (tap to remove)");
  await type(page, "  look  ");
  assert.deepEqual((await argsOf(page, "cli_say"))[0], { id: "c1", text: "look\n\nLook at this picture: C:\\Users\\me\\Pictures\\cat.png" });
  assert.equal(await page.locator("#chat-note").isVisible(), false);
  assert.equal(await page.inputValue("#chat-text"), "");
  await h.clearCalls(page);
  await page.clock.runFor(2000);
  assert.deepEqual(await h.commands(page), ["cli_chat_history"]);

  // The picture is dropped once its note is clicked.
  await page.click("#chat-pick");
  await h.settle(page);
  await page.click("#chat-note");
  await type(page, "again");
  assert.deepEqual((await argsOf(page, "cli_say"))[0], { id: "c1", text: "again" });
  assert.deepEqual((await feedTexts(page)).slice(-2), ["> again", "Couldn't send: Claude Code isn't installed."]);

  await h.clearCalls(page);
  await page.selectOption("#chat-picker", "opus");
  await h.settle(page);
  assert.deepEqual(await argsOf(page, "cli_say"), [{ id: "c1", text: "/model opus" }]);
  assert.equal(await h.text(page, "#toast"), "Switched to opus");
  await page.clock.runFor(1500);
  assert.equal((await h.callsOf(page, "cli_chat_history")).length, 1);
  // The choice survives a state redraw.
  await h.emit(page, "state-changed", null);
  await page.clock.runFor(60);
  await h.settle(page);
  assert.equal(await page.inputValue("#chat-picker"), "opus");

  // Another page stops the poll; coming back starts it again.
  await page.click('#menu [data-page="devices"]');
  await h.clearCalls(page);
  await page.clock.runFor(20000);
  assert.deepEqual((await h.commands(page)).filter((c) => c === "cli_chat_history"), []);
  await openChats(page);
  await page.clock.runFor(4000);
  assert.equal((await h.callsOf(page, "cli_chat_history")).length, 2);
  assert.deepEqual(page.errors, []);
});

test("an older Claude Code history that answers after a newer one is not drawn", async () => {
  const page = await browser.open(chatTable({
    cli_chats: { value: { chats: [{ id: "c1", title: "Alpha", folder: "", lastActivity: h.NOW, status: "idle" },
      { id: "c2", title: "Beta", folder: "", lastActivity: h.NOW, status: "idle" }] } },
    cli_chat_history: { hold: true },
  }));
  await openChats(page);
  await page.click("#chat-list .chat-row:has-text('Alpha')");
  await page.clock.runFor(4000);
  // Two loads of A outstanding; the newer one answers first.
  await page.evaluate(() => {
    const [first, second] = window.__mock.held.splice(0, 2);
    second.resolve({ messages: [{ role: "user", text: "new" }] });
    first.resolve({ messages: [{ role: "user", text: "old" }] });
  });
  await h.settle(page);
  assert.deepEqual(await feedTexts(page), ["> new"]);
  await page.clock.runFor(4000);
  await page.click("#chat-list .chat-row:has-text('Beta')");
  await release(page, "cli_chat_history", { value: { messages: [{ role: "user", text: "from A" }] } });
  await h.settle(page);
  assert.deepEqual(await feedTexts(page), []);
});

test("a new chat asks the chosen model with every turn so far, a failed ask shown as such and never asked on", async () => {
  const page = await browser.open(chatTable({
    desktop_ask: [{ value: { text: "Paris", images: null } }, { error: "Ollama isn't running." },
      { value: { text: "Madrid", images: null } }],
  }));
  await openChats(page);
  await page.click("#chat-menu button:text('My GPT chats')");
  await h.settle(page);
  await page.click("#chat-list .chat-row:has-text('New chat')");
  await h.settle(page);
  assert.deepEqual(await pickerEntries(page), [["chatgpt/gpt-5", "GPT-5"], ["chatgpt/gpt-6-astra", "GPT-6 Astra"]]);
  assert.equal(await page.locator("#chat-picker optgroup").getAttribute("label"), "GPT (your ChatGPT subscription)");
  await page.selectOption("#chat-picker", "chatgpt/gpt-6-astra");
  await type(page, "Capital of France?");
  await type(page, "And Spain?");
  assert.deepEqual(await argsOf(page, "desktop_ask"), [
    { model: "chatgpt/gpt-6-astra", messages: [{ role: "user", content: "Capital of France?" }] },
    { model: "chatgpt/gpt-6-astra", messages: [{ role: "user", content: "Capital of France?" },
      { role: "assistant", content: "Paris" }, { role: "user", content: "And Spain?" }] },
  ]);
  assert.deepEqual(await feedTexts(page), ["> Capital of France?", "chatgpt/gpt-6-astra: Paris", "> And Spain?",
    "chatgpt/gpt-6-astra: Ollama isn't running."]);
  assert.deepEqual(await page.locator("#chat-feed .chat-turn.failed .chat-text").allTextContents(),
    ["Ollama isn't running."]);
  await type(page, "Spain, please?");
  assert.deepEqual((await argsOf(page, "desktop_ask"))[2].messages, [{ role: "user", content: "Capital of France?" },
    { role: "assistant", content: "Paris" }, { role: "user", content: "And Spain?" },
    { role: "user", content: "Spain, please?" }]);
  assert.equal(await page.locator("#chat-feed .chat-turn.failed").count(), 1);
  assert.deepEqual(await h.callsOf(page, "my_chat_put"), []);

  // With nothing connected, nothing is asked and the text stays.
  await h.setAnswer(page, "get_state", { value: h.baseState({ models: [] }) });
  await h.emit(page, "state-changed", null);
  await page.clock.runFor(60);
  await h.settle(page);
  assert.deepEqual(await pickerEntries(page), [["", "Nothing connected yet"]]);
  await type(page, "hello?");
  assert.equal(await h.text(page, "#toast"), "Connect something on the My AI page first.");
  assert.equal((await h.callsOf(page, "desktop_ask")).length, 3);
  assert.equal(await page.inputValue("#chat-text"), "hello?");
});

// A phone chat answered by two models of this PC after the person's last message.
function phoneChat() {
  return {
    id: "p1", title: "Weekend", kind: "mixed", updatedAt: h.NOW - 60000, mainModel: "gpt-5", extra: { kept: true },
    messages: [
      message("m1", "user", "Ideas?", { images: ["m1_0.img", "gone.img"] }),
      message("m2", "assistant", "Hike", { model: "chatgpt/gpt-5" }),
      message("m3", "assistant", "", { model: "gpt-5", step: true }),
      message("m4", "assistant", "Swim", { model: "ollama/llama3.2:latest" }),
    ],
    imageData: { "m1_0.img": PIXEL },
  };
}

test("a synced chat opens with its agents; its poll takes a changed chat and drops another chat's answer", async () => {
  const chat = phoneChat();
  const page = await browser.open(chatTable({
    my_chats: { value: { chats: [{ id: "p1", title: "Weekend", kind: "mixed", updatedAt: h.NOW }] } },
    my_chat: { value: chat },
    pick_folder: [{ value: "" }, { value: "/home/me/trips/" }],
  }));
  await openChats(page);
  await page.click("#chat-list .chat-row:has-text('Weekend')");
  await h.settle(page);
  assert.deepEqual(await page.locator("#chat-agents .chat-chip").evaluateAll((c) => c.map((x) => x.firstChild.textContent)),
    ["GPT-5", "llama3.2"]);
  assert.deepEqual(await feedTexts(page), ["> Ideas?", "GPT-5: Hike", "llama3.2: Swim"]);
  assert.equal(await page.locator("#chat-feed img").getAttribute("src"), "data:image/jpeg;base64," + PIXEL);
  assert.equal(await page.locator("#chat-picker option").first().innerText(), "Add an agent…");
  assert.deepEqual(await page.locator("#chat-picker optgroup").evaluateAll((g) => g.map((x) => x.label)),
    ["Claude (your subscription, on this PC)", "GPT (your ChatGPT subscription)", "Ollama (on this PC)"]);

  // Agents: add one, a repeat changes nothing, take one out.
  await page.selectOption("#chat-picker", "claude-cli/opus");
  await page.selectOption("#chat-picker", "chatgpt/gpt-5");
  await page.locator("#chat-agents .chat-chip", { hasText: "llama3.2" }).locator("button").click();
  assert.deepEqual(await page.locator("#chat-agents .chat-chip").evaluateAll((c) => c.map((x) => x.firstChild.textContent)),
    ["GPT-5", "Claude Opus 5.5"]);
  assert.equal(await page.inputValue("#chat-picker"), "");

  // The folder: nothing picked keeps "Folder…"; a pick is stored per chat.
  assert.equal(await h.text(page, "#chat-folder"), "Folder…");
  await page.click("#chat-folder");
  await h.settle(page);
  assert.equal(await h.text(page, "#chat-folder"), "Folder…");
  await page.click("#chat-folder");
  await h.settle(page);
  assert.equal(await h.text(page, "#chat-folder"), "Folder: trips");
  assert.equal(await page.evaluate(() => localStorage.getItem("folder:p1")), "/home/me/trips/");

  // Same number of messages: nothing changes; one more: the copy is replaced.
  await h.clearCalls(page);
  await page.clock.runFor(8000);
  assert.deepEqual(await argsOf(page, "my_chat"), [{ id: "p1" }]);
  const longer = phoneChat();
  longer.messages.push(message("m5", "user", "From the phone"));
  await h.setAnswer(page, "my_chat", { value: longer });
  await page.clock.runFor(8000);
  await h.settle(page);
  assert.deepEqual((await feedTexts(page)).slice(-1), ["> From the phone"]);

  // An answer of the poll that arrives after another chat was opened.
  await h.setAnswer(page, "my_chat", { hold: true });
  await page.clock.runFor(8000);
  await page.click("#chat-list .chat-row:has-text('New chat')");
  await release(page, "my_chat", { value: longer });
  await h.settle(page);
  assert.deepEqual(await feedTexts(page), []);
  assert.equal(await page.locator("#chat-agents").isVisible(), false);
  assert.deepEqual(page.errors, []);
});

test("a synced send: each agent in turn with its own history, written back after each, approvals answered meanwhile", async () => {
  const chat = phoneChat();
  const merged = (c) => Object.assign(JSON.parse(JSON.stringify(c)), { merged: true });
  const page = await browser.open(chatTable({
    my_chats: { value: { chats: [{ id: "p1", title: "Weekend", kind: "mixed", updatedAt: h.NOW }] } },
    my_chat: { value: chat },
    my_chat_put: { hold: true },
    desktop_ask: { hold: true },
    approvals_waiting: [{ error: "busy" }, { value: { waiting: [{ id: "a1", what: "Run npm test", detail: "in /home/me" }] } }],
  }), { storage: { "folder:p1": "/home/me/trips" } });
  await openChats(page);
  await page.click("#chat-list .chat-row:has-text('Weekend')");
  await h.settle(page);
  await page.selectOption("#chat-picker", "claude-cli/opus");
  await type(page, "Rain tomorrow?");

  // The person's message is written back first.
  let [put] = await argsOf(page, "my_chat_put");
  const mine = put.chat.messages[4];
  assert.deepEqual(Object.keys(mine), ["id", "role", "text", "time", "model", "error", "images", "searched", "notice",
    "step", "details", "sizes", "sources"]);
  assert.match(mine.id, /^d\d+[0-9a-z]{1,4}$/);
  assert.equal(mine.text, "Rain tomorrow?");
  assert.equal(put.chat.updatedAt, h.NOW);
  assert.deepEqual(put.chat.extra, { kept: true });
  assert.deepEqual(await h.callsOf(page, "desktop_ask"), []);
  await release(page, "my_chat_put", { value: merged(put.chat) });
  await h.settle(page);

  // A second send while this one runs is refused and keeps its text.
  await type(page, "second");
  assert.equal(await h.text(page, "#toast"), "Still answering the last one");
  assert.equal(await page.inputValue("#chat-text"), "second");

  const asks = await argsOf(page, "desktop_ask");
  assert.equal(asks.length, 1);
  assert.equal(asks[0].model, "chatgpt/gpt-5");
  assert.equal(asks[0].folder, "/home/me/trips");
  assert.deepEqual(asks[0].messages, [
    { role: "system", content: "You are GPT-5 in a chat with Zad and other AI agents (llama3.2, Claude Opus 5.5). " +
      "Their messages are marked with their names; reply as yourself." },
    { role: "user", content: "Ideas?" },
    { role: "assistant", content: "Hike" },
    { role: "user", content: "[llama3.2 said:] Swim" },
    { role: "user", content: "Rain tomorrow?" },
  ]);
  assert.deepEqual((await feedTexts(page)).slice(-2), ["> Rain tomorrow?", "GPT-5: …"]);

  // The approvals poll: a failure counts as none; a waiting one becomes a card.
  await page.clock.runFor(2000);
  await h.settle(page);
  assert.equal(await page.locator(".chat-approval").count(), 0);
  await page.clock.runFor(2000);
  await h.settle(page);
  assert.equal(await page.locator(".chat-approval").innerText(), "Claude wants to:\nRun npm test\nin /home/me\nAllow\nDeny");
  await page.click(".chat-approval button:text('Allow')");
  await h.settle(page);
  assert.equal(await page.locator(".chat-approval").count(), 0);
  assert.deepEqual(await argsOf(page, "approvals_reply"), [{ id: "a1", allow: true }]);

  // The first agent answers with two pictures.
  await release(page, "desktop_ask", { value: { text: "Maybe", images: [PIXEL, PIXEL] } });
  await h.settle(page);
  [, put] = await argsOf(page, "my_chat_put");
  const first = put.chat.messages[5];
  assert.equal(first.model, "chatgpt/gpt-5");
  assert.deepEqual(first.images, [first.id + "_0.img", first.id + "_1.img"]);
  assert.equal(put.chat.imageData[first.id + "_1.img"], PIXEL);
  assert.equal(put.chat.merged, true);
  // A write-back that fails is toasted and the page's copy goes on.
  await release(page, "my_chat_put", { error: "Couldn't write that chat." });
  await h.settle(page);
  assert.equal(await h.text(page, "#toast"), "Couldn't write that chat.");

  // The second sees the first's new answer as a user message in its name.
  const second = (await argsOf(page, "desktop_ask"))[1];
  assert.equal(second.model, "ollama/llama3.2:latest");
  assert.equal(second.messages[0].content, "You are llama3.2 in a chat with Zad and other AI agents (GPT-5, Claude Opus 5.5). " +
    "Their messages are marked with their names; reply as yourself.");
  assert.deepEqual(second.messages.slice(2), [
    { role: "user", content: "[GPT-5 said:] Hike" }, { role: "assistant", content: "Swim" },
    { role: "user", content: "Rain tomorrow?" }, { role: "user", content: "[GPT-5 said:] Maybe" }]);
  // A failed ask is stored as an answer marked as an error, written back
  // and shown as a failure.
  await release(page, "desktop_ask", { error: "Ollama isn't running." });
  await h.settle(page);
  let puts = await argsOf(page, "my_chat_put");
  assert.equal(puts.length, 3);
  const failure = puts[2].chat.messages[6];
  assert.deepEqual([failure.role, failure.model, failure.text, failure.error],
    ["assistant", "ollama/llama3.2:latest", "Ollama isn't running.", true]);
  await release(page, "my_chat_put", { value: merged(puts[2].chat) });
  await h.settle(page);
  assert.deepEqual((await feedTexts(page)).slice(-3), ["GPT-5: Maybe", "llama3.2: Ollama isn't running.", "Claude Opus 5.5: …"]);
  assert.deepEqual(await page.locator("#chat-feed .chat-turn.failed .chat-text").allTextContents(),
    ["Ollama isn't running."]);

  // It is in no later history: the third agent never sees it.
  const third = (await argsOf(page, "desktop_ask"))[2];
  assert.equal(third.model, "claude-cli/opus");
  assert.equal(third.messages.some((m) => String(m.content).includes("Ollama")), false);
  assert.equal(third.messages.length, 6);
  await release(page, "desktop_ask", { value: { text: "Bring a coat", images: null } });
  await h.settle(page);
  puts = await argsOf(page, "my_chat_put");
  const last = puts[3].chat;
  assert.deepEqual(last.messages.slice(4).map((m) => [m.text, m.error]),
    [["Rain tomorrow?", false], ["Maybe", false], ["Ollama isn't running.", true], ["Bring a coat", false]]);
  await release(page, "my_chat_put", { value: merged(last) });
  await h.settle(page);
  // The failure stays where it happened, between the answers around it.
  assert.deepEqual((await feedTexts(page)).slice(-4),
    ["> Rain tomorrow?", "GPT-5: Maybe", "llama3.2: Ollama isn't running.", "Claude Opus 5.5: Bring a coat"]);
  assert.deepEqual(await page.locator("#chat-feed .chat-turn.failed .chat-text").allTextContents(),
    ["Ollama isn't running."]);

  // Once done, the approvals are no longer polled.
  await h.clearCalls(page);
  await page.clock.runFor(6000);
  assert.deepEqual((await h.commands(page)).filter((c) => c === "approvals_waiting"), []);
  assert.deepEqual(page.errors, []);
});

// Pastes pictures into the text box as the clipboard would bring them.
function pastePictures(page, count) {
  return page.evaluate(([n, pixel]) => {
    const bytes = Uint8Array.from(atob(pixel), (c) => c.charCodeAt(0));
    const data = new DataTransfer();
    for (let i = 0; i < n; i++) data.items.add(new File([bytes], "p" + i + ".png", { type: "image/png" }));
    data.items.add("some text", "text/plain");
    document.getElementById("chat-text").dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, [count, PIXEL]);
}

test("pasted pictures: four of a paste are kept, they go out with a synced message and are cleared", async () => {
  const page = await browser.open(chatTable({
    my_chats: { value: { chats: [{ id: "p1", title: "Weekend", kind: "mixed", updatedAt: h.NOW }] } },
    my_chat: { value: phoneChat() },
    my_chat_put: { error: "Couldn't write that chat." },
    desktop_ask: { value: { text: "Nice", images: null } },
  }));
  await openChats(page);
  await page.click("#chat-list .chat-row:has-text('Weekend')");
  await h.settle(page);
  await pastePictures(page, 6);
  await page.waitForFunction(() => document.querySelectorAll("#chat-pasted img").length === 4);
  await pastePictures(page, 1);
  await page.waitForFunction(() => document.querySelectorAll("#chat-pasted img").length === 5);
  assert.equal(await page.inputValue("#chat-text"), "");
  assert.equal(await page.locator("#chat-pasted button").first().getAttribute("title"), "Don't send this one");
  await page.locator("#chat-pasted button").first().click();
  assert.equal(await page.locator("#chat-pasted img").count(), 4);

  // No text, but pictures: the message goes out.
  await page.press("#chat-text", "Enter");
  await h.settle(page);
  const [put] = await argsOf(page, "my_chat_put");
  const mine = put.chat.messages[4];
  assert.equal(mine.text, "");
  assert.deepEqual(mine.images, [0, 1, 2, 3].map((i) => mine.id + "_" + i + ".img"));
  assert.equal(put.chat.imageData[mine.id + "_3.img"], PIXEL);
  assert.equal(await page.locator("#chat-pasted img").count(), 0);
  // The person's last message carries its pictures to each agent.
  const [ask] = await argsOf(page, "desktop_ask");
  const content = ask.messages[ask.messages.length - 1].content;
  assert.deepEqual(content[0], { type: "text", text: "" });
  assert.equal(content.length, 5);
  assert.deepEqual(content[1], { type: "image_url", image_url: { url: "data:image/jpeg;base64," + PIXEL } });
  // The first message's missing picture is skipped; it is no longer the last, so it is text alone.
  assert.deepEqual(ask.messages[1], { role: "user", content: "Ideas?" });
});

test("sends that go nowhere: no agent, no text, pictures in a Claude Code chat", async () => {
  const empty = { id: "p2", title: "Quiet", kind: "gpt", updatedAt: h.NOW, messages: [message("m1", "user", "hello")], imageData: {} };
  const page = await browser.open(chatTable({
    my_chats: { value: { chats: [{ id: "p2", title: "Quiet", kind: "gpt", updatedAt: h.NOW }] } },
    cli_chats: { value: { chats: [{ id: "c1", title: "Code", folder: "", lastActivity: h.NOW, status: "idle" }] } },
    cli_chat_history: { value: { messages: [] } },
    my_chat: { value: empty },
    cli_say: { value: null },
  }));
  await openChats(page);
  await page.click("#chat-list .chat-row:has-text('Quiet')");
  await h.settle(page);
  assert.equal(await h.text(page, "#chat-agents"), "Add an agent to answer here, from the list above.");
  await type(page, "anyone?");
  assert.equal(await h.text(page, "#toast"), "Add an agent to this chat first.");
  assert.equal(await page.inputValue("#chat-text"), "anyone?");
  await type(page, "   ");

  await page.click("#chat-list .chat-row:has-text('Code')");
  await h.settle(page);
  await pastePictures(page, 1);
  await page.waitForFunction(() => document.querySelectorAll("#chat-pasted img").length === 1);
  await page.press("#chat-text", "Enter");
  await h.settle(page);
  for (const c of ["my_chat_put", "desktop_ask", "cli_say"]) assert.deepEqual(await h.callsOf(page, c), [], c);
});

test("Save as text writes the title and every turn; copying a picture puts a PNG on the clipboard", async () => {
  const page = await browser.open(chatTable({
    cli_chats: { value: { chats: [{ id: "c1", title: "Code", folder: "", lastActivity: h.NOW, status: "idle" }] } },
    cli_chat_history: { value: { messages: [{ role: "user", text: " hi \n" }, { role: "assistant", text: "hello" }] } },
    my_chats: { value: { chats: [{ id: "p1", title: "Weekend", kind: "mixed", updatedAt: h.NOW }] } },
    my_chat: { value: phoneChat() },
    save_text: [{ value: "/home/me/Orvel/chats/My Chats.txt" }, { error: "Couldn't write that file: disk full" }],
  }));
  await openChats(page);
  await page.click("#chat-save");
  assert.equal(await h.text(page, "#toast"), "Nothing in this chat yet");
  await page.click("#chat-list .chat-row:has-text('Code')");
  await h.settle(page);
  // The menu entry heads the page "My Chats" again, with the chat still open.
  await openChats(page);
  await page.click("#chat-save");
  await h.settle(page);
  const [saved] = await argsOf(page, "save_text");
  assert.equal(saved.name, "My Chats");
  const lines = saved.text.split("\n");
  assert.equal(lines.length, 9);
  assert.deepEqual([lines[0], ...lines.slice(2)], ["My Chats", "", "You:", "hi", "", "Claude:", "hello", ""]);
  assert.equal(lines[1], await page.evaluate(() => new Date().toLocaleString()));
  assert.equal(await h.text(page, "#toast"), "Saved to /home/me/Orvel/chats/My Chats.txt");
  await page.click("#chat-save");
  await h.settle(page);
  assert.equal(await h.text(page, "#toast"), "Couldn't write that file: disk full");

  await page.click("#chat-list .chat-row:has-text('Weekend')");
  await h.settle(page);
  await page.click("#chat-feed .chat-pic button:text('Copy')");
  await page.waitForFunction(() => document.getElementById("toast").textContent !== "Couldn't write that file: disk full");
  assert.equal(await h.text(page, "#toast"), "Picture copied");
  const types = await page.evaluate(async () => (await navigator.clipboard.read()).flatMap((item) => item.types));
  assert.deepEqual(types, ["image/png"]);
});

test("the jump button shows when the feed is scrolled up and brings it back to the end", async () => {
  const many = Array.from({ length: 60 }, (_, i) => ({ role: i % 2 ? "assistant" : "user", text: "line " + i }));
  const page = await browser.open(chatTable({
    cli_chats: { value: { chats: [{ id: "c1", title: "Long", folder: "", lastActivity: h.NOW, status: "idle" }] } },
    cli_chat_history: { value: { messages: many } },
  }), { clock: false });
  await openChats(page);
  await page.click("#chat-list .chat-row:has-text('Long')");
  await page.waitForFunction(() => document.querySelectorAll("#chat-feed .chat-turn").length === 60);
  assert.equal(await page.locator("#chat-jump").isVisible(), false);
  await page.locator("#chat-feed").evaluate((f) => { f.scrollTop = f.scrollHeight - f.clientHeight - 41; });
  await page.waitForFunction(() => !document.getElementById("chat-jump").hidden);
  assert.equal(await page.getAttribute("#chat-jump", "title"), "Go to the newest message");
  await page.click("#chat-jump");
  await page.waitForFunction(() => document.getElementById("chat-jump").hidden, null, { timeout: 5000 });
});

test("the list width: a stored one of at least 180 px, dragging within bounds, the width stored on release", async () => {
  const width = (page) => page.locator("#chat-list").evaluate((l) => l.getBoundingClientRect().width);
  for (const [stored, shown] of [["150", 300], ["abc", 300], ["180", 180], ["420", 420]]) {
    const page = await browser.open(chatTable(), { storage: { "chat-list-width": stored, page: "chat" } });
    assert.equal(await width(page), shown, stored);
    await page.context().close();
  }
  const page = await browser.open(chatTable(), { storage: { page: "chat" } });
  const handle = await page.locator("#chat-handle").boundingBox();
  const split = await page.locator("#chat-split").evaluate((s) => s.getBoundingClientRect().width);
  const drag = async (dx) => {
    const box = await page.locator("#chat-handle").boundingBox();
    await page.mouse.move(box.x + 3, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + 3 + dx, box.y + 20, { steps: 3 });
    await page.mouse.up();
  };
  assert.ok(handle.width === 6);
  await drag(-400);
  assert.equal(await width(page), 180);
  assert.equal(await page.evaluate(() => localStorage.getItem("chat-list-width")), "180");
  await drag(5000);
  assert.equal(await width(page), Math.round(split - 260));
  await drag(-100);
  assert.equal(await page.evaluate(() => localStorage.getItem("chat-list-width")), String(Math.round(split - 260) - 100));
  // A split too narrow for both bounds: the upper one wins.
  assert.equal(await page.evaluate(() => listWidthFor(300, -200, 400)), 140);
});

// Every text of this page that comes from outside, carrying markup that
// would run if it were ever parsed.
const BAD = '<img src=x onerror="window.__ran=(window.__ran||0)+1">';

test("chat texts from outside reach the page as text, never as markup", async () => {
  const bad = (label) => label + BAD;
  const chat = {
    id: "p1", title: bad("title"), kind: "mixed", updatedAt: h.NOW,
    messages: [message("m1", "user", bad("mine")), message("m2", "assistant", bad("answer"), { model: bad("chatgpt/gpt-5") }),
      message("m3", "assistant", "x", { model: "claude-cli/" + bad("m") })],
    imageData: {},
  };
  const page = await browser.open(chatTable({
    get_state: { value: h.baseState({ models: [{ id: bad("chatgpt/x"), backend: "chatgpt", enabled: true }] }) },
    my_chats: { value: { chats: [{ id: "p1", title: bad("phone chat"), kind: bad("kind"), updatedAt: h.NOW }] } },
    cli_chats: { value: { chats: [{ id: "c1", title: bad("cli chat"), folder: bad("/f/folder"), lastActivity: h.NOW }] } },
    cli_chat_history: { value: { messages: [{ role: "user", text: bad("cli said") }] } },
    claude_desktop_chats: { value: { chats: [{ id: "s1", title: bad("desktop chat"), when: h.NOW }] } },
    claude_desktop_history: { value: { messages: [{ role: "assistant", text: bad("desktop said") }] } },
    my_chat: { value: chat },
    my_chat_put: { error: bad("put failed") },
    desktop_ask: { hold: true },
    approvals_waiting: { value: { waiting: [{ id: "a", what: bad("what"), detail: bad("detail") }] } },
    pick_folder: { value: bad("C:\\folder") },
    pick_picture: { value: bad("/p/pic.png") },
    cli_say: { error: bad("say failed") },
  }));
  await openChats(page);
  const seen = [];
  const collect = async () => seen.push(await page.evaluate(() => document.body.textContent));
  await collect();
  await page.click("#chat-list .chat-row:has-text('cli chat')");
  await h.settle(page);
  await page.click("#chat-pick");
  await h.settle(page);
  await collect();
  await type(page, "hi");
  await collect();
  await page.click("#chat-list .chat-row:has-text('phone chat')");
  await h.settle(page);
  await page.click("#chat-folder");
  await h.settle(page);
  await page.selectOption("#chat-picker", { index: 1 });
  await page.fill("#chat-text", "go");
  await page.press("#chat-text", "Enter");
  await page.clock.runFor(2000);
  await h.settle(page);
  await collect();
  await release(page, "desktop_ask", { value: { text: bad("asked"), images: [bad("pic")] } });
  await h.settle(page);
  await collect();
  await page.click("#chat-menu button:text('My Claude Desktop chats')");
  await h.settle(page);
  await page.click("#chat-list .chat-row");
  await h.settle(page);
  await collect();
  assert.equal(await page.locator("[onerror]").count(), 0);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  const all = seen.join("\n");
  for (const label of ["cli chat", "cli said", "Sending with: pic.png", "phone chat", "mine", "answer", "asked",
    "desktop chat", "desktop said", "say failed", "what", "detail", "Folder: folder", "Claude M"])
    assert.ok(all.includes(label + BAD), label);
  assert.ok(all.includes("folder" + BAD + " · just now"));
  assert.deepEqual(await page.locator("#chat-picker option").evaluateAll((o) => o.map((x) => x.textContent)),
    ["All my chats", "GPT", "Claude CLI", "Claude Desktop", "DeepSeek"]);
  assert.deepEqual(page.errors, []);
});
