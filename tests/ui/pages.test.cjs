// The pages' commands and texts: Connected, Pair your Device, My AI, My
// Devices, Pictures, models, two-step verification and Activity.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.cjs");

const browser = new h.Browser();
before(() => browser.start());
after(() => browser.stop());

const rowTexts = (page, selector) => page.locator(selector).evaluateAll((rows) =>
  rows.map((r) => [...r.children].map((c) => c.textContent).filter((t) => t).join(" | ")));

test("Connected rows: label and dot follow switch and status", async () => {
  const page = await browser.open(h.baseTable({
    get_state: {
      value: h.baseState({
        use_claude_desktop: true, use_openai: true, use_ollama: true, use_chatgpt: false,
        backends: { "claude-desktop": "Checking…", openai: "No API key", ollama: "4 models" },
      }),
    },
  }));
  assert.deepEqual(await rowTexts(page, "#sources .row"), [
    "Claude Desktop | Checking…",
    "ChatGPT on this PC | Off",
    "OpenAI API | No API key",
    "Ollama | 4 models",
  ]);
  const dots = await page.locator("#sources .row .dot").evaluateAll((d) => d.map((x) => x.className));
  assert.deepEqual(dots, ["dot busy", "dot", "dot", "dot good"]);
});

test("ChatGPT status: signed-in e-mail, its stand-in, and the red rule", async () => {
  const cases = [
    ["me@x.test", "12 models", "Signed in as me@x.test · 12 models", false],
    ["", "12 models", "Signed in as ChatGPT user · 12 models", false],
    [null, "Not signed in", "Not signed in", false],
    ["me@x.test", "Token expired", "Token expired", true],
  ];
  const others = { "claude-cli": "Claude Code isn't installed", ollama: "Off" };
  const page = await browser.open(h.baseTable());
  for (const [email, status, shown, red] of cases) {
    await h.setAnswer(page, "get_state", { value: h.baseState({ chatgpt_email: email, backends: { ...others, chatgpt: status } }) });
    await h.emit(page, "state-changed", null);
    await page.clock.runFor(60);
    await h.settle(page);
    const node = page.locator('[data-backend="chatgpt"]');
    assert.equal(await node.innerText(), shown);
    assert.equal((await node.getAttribute("class")).includes("bad"), red, shown);
  }
  assert.equal(await page.locator('[data-backend="claude-cli"]').getAttribute("class"), "backend bad");
  assert.equal(await page.locator('[data-backend="ollama"]').getAttribute("class"), "backend");
  assert.equal(await page.locator('[data-backend="openai"]').innerText(), "Checking…");
  assert.equal(await page.locator('[data-backend="openai"]').getAttribute("class"), "backend");
});

test("active chats: ago texts, the hour rule, and at most one load in 4000 ms", async () => {
  const page = await browser.open(h.baseTable({
    active_chats: {
      value: [
        { title: "now", when: h.NOW - 30000 },
        { title: "ninety", when: h.NOW - 90000 },
        { title: "hour", when: h.NOW - 3600000 },
        { title: "day and a half", when: h.NOW - 36 * 3600000 },
      ],
    },
  }));
  assert.deepEqual(await rowTexts(page, "#active-chats .row"), [
    "now | just now", "ninety | 2 minutes ago", "hour | 1 hour ago", "day and a half | 2 days ago"]);
  const dots = await page.locator("#active-chats .dot").evaluateAll((d) => d.map((x) => x.className));
  assert.deepEqual(dots, ["dot good", "dot good", "dot", "dot"]);
  await h.clearCalls(page);
  await h.emit(page, "state-changed", null);
  await page.clock.runFor(60);
  await h.settle(page);
  assert.deepEqual((await h.commands(page)).filter((c) => c === "active_chats"), []);
  await page.clock.runFor(4000);
  await h.emit(page, "state-changed", null);
  await page.clock.runFor(60);
  await h.settle(page);
  assert.deepEqual((await h.commands(page)).filter((c) => c === "active_chats"), ["active_chats"]);
});

test("the code is hidden with at least 8 bullets; Show reveals it; Copy copies the real one", async () => {
  const page = await browser.open(h.baseTable({ get_state: { value: h.baseState({ access_code: "abcde" }) } }));
  await page.click('#menu [data-page="phone"]');
  assert.equal(await h.text(page, "#code"), "pc-1234.••••••••");
  await page.click("#code-copy");
  await h.settle(page);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "pc-1234.abcde");
  assert.equal(await h.text(page, "#toast"), "Copied — type or paste this one code in Orvel");
  await page.click("#code-show");
  assert.equal(await h.text(page, "#code"), "pc-1234.abcde");
  assert.equal(await h.text(page, "#code-show"), "Hide");

  await h.setAnswer(page, "get_state", { value: h.baseState({ access_code: "x".repeat(20) }) });
  await page.click("#code-show");
  await h.emit(page, "state-changed", null);
  await page.clock.runFor(60);
  await h.settle(page);
  assert.equal(await h.text(page, "#code"), "pc-1234." + "•".repeat(20));
});

test("with no PC id there is no code and Copy does nothing", async () => {
  const page = await browser.open(h.baseTable({ get_state: { value: h.baseState({ pc_id: "" }) } }));
  await page.click('#menu [data-page="phone"]');
  await page.evaluate(() => navigator.clipboard.writeText("before"));
  await page.click("#code-copy");
  await h.settle(page);
  assert.equal(await h.text(page, "#code"), "");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "before");
});

test("the pairing square is fetched again only when the PC id or code changed", async () => {
  const page = await browser.open(h.baseTable());
  assert.equal(await page.locator("#qr svg rect").count(), 1);
  const reloadWith = async (overrides) => {
    await h.setAnswer(page, "get_state", { value: h.baseState(overrides) });
    await h.emit(page, "state-changed", null);
    await page.clock.runFor(60);
    await h.settle(page);
  };
  await reloadWith({ server: "Listening on port 8788" });
  assert.equal((await h.callsOf(page, "pair_qr")).length, 1);
  await reloadWith({ access_code: "orvel-new" });
  assert.equal((await h.callsOf(page, "pair_qr")).length, 2);
});

// The question the window asks in place of the system's box, answered with
// its confirming button (yes) or Cancel.
async function answerAsk(page, yes) {
  await page.locator("#ask").waitFor({ state: "visible" });
  const asked = {
    text: await h.text(page, "#ask-text"),
    detail: await page.locator("#ask-detail").isVisible() ? await h.text(page, "#ask-detail") : null,
    yes: await h.text(page, "#ask-yes"),
    no: await h.text(page, "#ask-no"),
  };
  await page.click(yes ? "#ask-yes" : "#ask-no");
  await page.locator("#ask").waitFor({ state: "hidden" });
  await h.settle(page);
  return asked;
}

test("New code asks first; Sign in checks its fields", async () => {
  const page = await browser.open(h.baseTable({ new_access_code: { value: null }, account_sign_in: { value: "me@x.test" } }));
  // No system dialog is ever opened.
  page.on("dialog", (d) => assert.fail("a system dialog opened: " + d.message()));
  await page.click('#menu [data-page="phone"]');
  await page.click("#code-new");
  assert.deepEqual(await answerAsk(page, false), {
    text: "Make a new access code? Phones using the old one will need the new code.", detail: null, yes: "New code",
    no: "Cancel",
  });
  assert.deepEqual(await h.callsOf(page, "new_access_code"), []);
  await page.click("#code-new");
  await answerAsk(page, true);
  assert.equal((await h.callsOf(page, "new_access_code")).length, 1);
  // Escape is a Cancel.
  await page.click("#code-new");
  await page.locator("#ask").waitFor({ state: "visible" });
  await page.keyboard.press("Escape");
  await page.locator("#ask").waitFor({ state: "hidden" });
  await h.settle(page);
  assert.equal((await h.callsOf(page, "new_access_code")).length, 1);
  // A second question takes the place of one still open, which counts as
  // Cancel; the second stays open until answered.
  await page.evaluate(() => {
    window.answers = [];
    ask("Make a new access code? Phones using the old one will need the new code.", "New code")
      .then((a) => window.answers.push(["first", a]));
    ask("Remove this PC?", "Remove", "Office").then((a) => window.answers.push(["second", a]));
  });
  assert.deepEqual(await answerAsk(page, true), { text: "Remove this PC?", detail: "Office", yes: "Remove", no: "Cancel" });
  assert.deepEqual(await page.evaluate(() => window.answers), [["first", false], ["second", true]]);

  await page.fill("#account-email", "  me@x.test ");
  await page.click("#account-sign-in");
  assert.equal(await h.text(page, "#account-status"), "Your email and password, as you set them in Orvel.");
  await page.fill("#account-password", " pw ");
  await page.click("#account-sign-in");
  await h.settle(page);
  assert.deepEqual((await h.callsOf(page, "account_sign_in")).map((c) => c.args), [{ email: "me@x.test", password: " pw " }]);
  assert.equal(await h.text(page, "#toast"), "Signed in as me@x.test — your devices can find this PC now");
  assert.equal(await page.inputValue("#account-password"), "");
});

test("the AI apps list and the Google Drive card", async () => {
  const page = await browser.open(h.baseTable({
    ai_apps: { value: [
      { id: "c", name: "Claude", where_found: "/opt/claude", running: true, control: "full" },
      { id: "g", name: "Codex", where_found: "/opt/codex", running: false, control: "send" },
    ] },
    gdrive_status: [{ value: [true, ""] }, { value: [true, "me@gmail.test"] }],
    gdrive_save_client: { value: null },
    gdrive_sign_in: { value: "me@gmail.test" },
  }));
  await page.click('#menu [data-page="answers"]');
  await h.settle(page);
  assert.deepEqual(await rowTexts(page, "#apps .row"), [
    "Claude | Open now · Orvel can use its chats", "Codex | Installed here — Orvel can't drive it yet"]);
  assert.equal(await page.locator("#apps .row").first().getAttribute("title"), "/opt/claude");
  assert.equal(await h.text(page, "#gdrive-status"), "Not connected");
  await page.fill("#gdrive-id", " cid ");
  await page.click("#gdrive-btn");
  await h.settle(page);
  assert.deepEqual((await h.callsOf(page, "gdrive_save_client")).map((c) => c.args), [{ id: "cid", secret: "" }]);
  assert.equal(await h.text(page, "#toast"), "Google Drive connected as me@gmail.test");
  assert.equal(await h.text(page, "#gdrive-btn"), "Sign out");
  assert.equal(await h.text(page, "#gdrive-status"), "Connected as me@gmail.test");
  assert.equal(await page.locator("#gdrive-client").isVisible(), false);
});

test("My Devices lists, unlinks and reloads", async () => {
  const page = await browser.open(h.baseTable({
    my_devices: [
      { value: [{ id: "d1", name: "Pixel", first_seen: 0, last_seen: h.NOW - 120000 }] },
      { value: [] },
    ],
    unlink_device: { error: "gone already" },
  }));
  await page.click('#menu [data-page="devices"]');
  await h.settle(page);
  assert.deepEqual(await page.locator("#devices .row .sub").allInnerTexts(), ["Last used 2 minutes ago"]);
  await page.click("#devices .row button");
  await h.settle(page);
  assert.deepEqual((await h.callsOf(page, "unlink_device")).map((c) => c.args), [{ id: "d1" }]);
  assert.equal(await h.text(page, "#devices"), "Nothing is linked to this PC yet. Your phone appears here once it scans the square.");
});

test("models: groups in order with counts, other backends left out, a tick sends set_model_enabled", async () => {
  const models = [
    { id: "ollama/llama3", backend: "ollama", enabled: true },
    { id: "chatgpt/gpt-5", backend: "chatgpt", enabled: true },
    { id: "chatgpt/gpt-5-mini", backend: "chatgpt", enabled: false },
    { id: "claude-cli/opus", backend: "claude-cli", enabled: true },
  ];
  const page = await browser.open(h.baseTable({
    get_state: { value: h.baseState({ models }) },
    set_model_enabled: { value: null },
    refresh_models: { hold: true },
  }));
  await page.click('#menu [data-page="models"]');
  assert.deepEqual(await page.locator("#models h2").allInnerTexts(), ["ChatGPT · 1 of 2 on", "Ollama · 1 of 1 on"]);
  await page.locator("#models label", { hasText: "chatgpt/gpt-5-mini" }).locator("input").check();
  await h.settle(page);
  assert.deepEqual((await h.callsOf(page, "set_model_enabled")).map((c) => c.args), [{ id: "chatgpt/gpt-5-mini", enabled: true }]);
  await page.click("#models-refresh");
  assert.equal(await h.text(page, "#models-refresh"), "Refreshing…");
  assert.equal(await page.isDisabled("#models-refresh"), true);
  await page.evaluate(() => window.__mock.release("refresh_models", { error: "offline" }));
  await h.settle(page);
  assert.equal(await h.text(page, "#models-refresh"), "Refresh");
  assert.equal(await page.isDisabled("#models-refresh"), false);
});

test("models: none at all", async () => {
  const page = await browser.open(h.baseTable());
  await page.click('#menu [data-page="models"]');
  assert.equal(await h.text(page, "#models"), "No models yet. Sign in to ChatGPT, add an OpenAI key, or start Ollama.");
});

test("two-step verification: set up, confirm, and verified phones from the state alone", async () => {
  const page = await browser.open(h.baseTable({
    twofa_setup: { value: { secret: "JBSWY3DPEHPK3PXP", qr_svg: '<svg xmlns="http://www.w3.org/2000/svg"><rect width="2" height="2"/></svg>' } },
    twofa_enable: [{ error: "That code doesn't match." }, { value: null }],
    my_devices: { value: [] },
  }));
  await page.click('#menu [data-page="security"]');
  await page.click("#require_2fa + span");
  await h.settle(page);
  assert.equal(await page.locator("#twofa-box").isVisible(), true);
  assert.equal(await h.text(page, "#twofa-secret"), "JBSWY3DPEHPK3PXP");
  assert.equal(await page.evaluate(() => document.activeElement.id), "twofa-code");
  await page.fill("#twofa-code", "000000");
  await page.press("#twofa-code", "Enter");
  await h.settle(page);
  assert.equal(await h.text(page, "#toast"), "That code doesn't match.");
  assert.equal(await page.locator("#twofa-box").isVisible(), true);
  await page.fill("#twofa-code", "123456");
  await page.click("#twofa-confirm");
  await h.settle(page);
  assert.deepEqual((await h.callsOf(page, "twofa_enable")).map((c) => c.args.code), ["000000", "123456"]);
  assert.equal(await h.text(page, "#toast"), "Two-step verification is on");
  assert.equal(await page.locator("#twofa-box").isVisible(), false);

  await h.setAnswer(page, "get_state", { value: h.baseState({ require_2fa: true, devices: [{ id: "p1", name: "Pixel", last_used: h.NOW }] }) });
  await h.emit(page, "state-changed", null);
  await page.clock.runFor(60);
  await h.settle(page);
  assert.equal(await page.locator("#verified .row").count(), 1);
  assert.equal(await page.locator("#verified code").innerText(), "Pixel");
  // My Devices is a separate list and may be empty.
  await page.click('#menu [data-page="devices"]');
  await h.settle(page);
  assert.equal(await page.locator("#devices .row").count(), 0);
});

test("two-step verification: Cancel sends nothing; declining the turn-off keeps it on", async () => {
  const page = await browser.open(h.baseTable({
    get_state: { value: h.baseState({ require_2fa: true }) },
    twofa_disable: { value: null },
  }));
  await page.click('#menu [data-page="security"]');
  assert.equal(await h.text(page, "#verified"), "No phones verified yet.");
  await page.click("#require_2fa + span");
  assert.equal((await answerAsk(page, false)).yes, "Turn off");
  assert.equal(await page.isChecked("#require_2fa"), true);
  assert.deepEqual(await h.callsOf(page, "twofa_disable"), []);
  await page.click("#require_2fa + span");
  await answerAsk(page, true);
  assert.equal((await h.callsOf(page, "twofa_disable")).length, 1);
});

test("Activity: signs by kind, keeps the newest 300 rows, Clear empties it", async () => {
  const page = await browser.open(h.baseTable({ clear_logs: { value: null } }));
  await page.evaluate(() => {
    for (let i = 0; i < 301; i++)
      window.__mock.emit("log", { time: "10:00:00", kind: ["in", "out", "err", "info", "odd"][i % 5], text: "line " + i });
  });
  const rows = page.locator("#log .log-row");
  assert.equal(await rows.count(), 300);
  assert.equal(await rows.first().locator(".text").innerText(), "line 1");
  assert.deepEqual(await page.locator("#log .log-row .sign").evaluateAll((s) => s.slice(0, 5).map((x) => x.textContent)),
    ["↑", "!", "·", "·", "↓"]);
  await page.click('#menu [data-page="activity"]');
  await page.click("#logs-clear");
  await h.settle(page);
  assert.equal(await h.text(page, "#log"), "Chats from your phone will show up here.");
});

test("Pictures: the grid in the answered order, a full view on click, a failed picture keeps its tile", async () => {
  const png = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  const page = await browser.open(h.baseTable({
    list_pictures: { value: [{ name: "new.png", when: h.NOW, size: 10 }, { name: "old.jpg", when: h.NOW - 86400000, size: 10 }] },
    picture_data: [{ value: png }, { error: "not a picture in that folder" }],
  }));
  await page.click('#menu [data-page="pictures"]');
  await h.settle(page);
  await page.waitForFunction(() => document.querySelectorAll("#pictures img[src]").length === 1);
  assert.deepEqual((await h.callsOf(page, "picture_data")).map((c) => c.args.name), ["new.png", "old.jpg"]);
  assert.deepEqual(await page.locator("#pictures .tile").evaluateAll((t) => t.map((x) => x.title)), ["new.png", "old.jpg"]);
  await page.locator("#pictures .tile").first().click();
  assert.equal(await page.locator("#viewer").isVisible(), true);
  assert.equal(await page.locator("#viewer-img").getAttribute("src"), png);
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#viewer").isVisible(), false);
});

// --- the window on this system, and what the program says in its language ---------

const visibleText = (page, selector) => page.locator(selector).evaluateAll((nodes) =>
  nodes.filter((n) => n.offsetParent !== null).map((n) => n.innerText.replace(/\s+/g, " ").trim()));

test("on Linux the window says what this system does, in English and German; a program that doesn't say is Windows", async () => {
  const linux = { system: "linux", inbox_dir: "/home/me/Documents/Orvel/Inbox" };
  const cases = [
    ["en", linux, "System language (English)", "Start when you log in (opens in the tray)",
      "They arrive in the Inbox folder on the other PC. This PC's Inbox: /home/me/Documents/Orvel/Inbox",
      "If this PC runs a firewall"],
    ["de", linux, "Systemsprache (Deutsch)", "Beim Anmelden starten (",
      "Posteingang dieses PCs: /home/me/Documents/Orvel/Inbox", "Läuft auf diesem PC eine Firewall"],
    ["en", {}, "Windows' language (English)", "Start with Windows (opens in the tray)",
      "They arrive in Documents\\Orvel\\Inbox on the other PC.", "Windows may ask whether Orvel Desktop can use your network"],
  ];
  for (const [language, system, picker, autostart, inbox, network] of cases) {
    const where = language + " " + (system.system || "no system");
    const page = await browser.open(h.baseTable({ get_state: { value: h.baseState(system) } }),
      { storage: { orvel_language: "", page: "options" }, locale: language === "de" ? "de-DE" : "en-US" });
    assert.equal(await page.locator("#language option").first().innerText(), picker, where);
    assert.ok((await visibleText(page, "#autostart ~ *, .option:has(#autostart) > span"))
      .some((t) => t.startsWith(autostart)), where);
    await page.click('#menu [data-page="peers"]');
    const peers = (await visibleText(page, "#page-peers .hint")).join(" ");
    assert.ok(peers.includes(inbox), where + ": " + peers);
    await page.click('#menu [data-page="phone"]');
    await page.click("#page-phone summary");
    const phone = (await visibleText(page, "#page-phone details .hint")).join(" ");
    assert.ok(phone.includes(network), where + ": " + phone);
    assert.equal(/Windows/.test(phone + peers), !system.system, where);
    assert.deepEqual(page.errors, []);
  }
});

test("a status the program composes is shown in the window's language, with its value kept", async () => {
  const state = h.baseState({
    use_openai: true, use_chatgpt: true, chatgpt_email: "me@x.test",
    backends: { "claude-desktop": "Claude Desktop isn't open", openai: "No API key",
      ollama: "Not running at http://localhost:11434", chatgpt: "12 models", "claude-cli": "1 model" },
  });
  const shown = async (language) => {
    const page = await browser.open(h.baseTable({ get_state: { value: state } }),
      { storage: { orvel_language: language, page: "answers" } });
    const texts = {};
    for (const name of ["claude-desktop", "openai", "ollama", "chatgpt", "claude-cli"])
      texts[name] = await page.locator(`[data-backend="${name}"]`).innerText();
    return texts;
  };
  assert.deepEqual(await shown("de"), {
    "claude-desktop": "Claude Desktop ist nicht geöffnet",
    openai: "Kein API-Schlüssel",
    ollama: "Läuft nicht unter http://localhost:11434",
    chatgpt: "Angemeldet als me@x.test · 12 Modelle",
    "claude-cli": "1 Modell",
  });
  assert.deepEqual(await shown("en"), {
    "claude-desktop": "Claude Desktop isn't open",
    openai: "No API key",
    ollama: "Not running at http://localhost:11434",
    chatgpt: "Signed in as me@x.test · 12 models",
    "claude-cli": "1 model",
  });
  const arabic = await shown("ar");
  assert.equal(arabic.ollama, "لا يعمل على http://localhost:11434");

  // Only what the program composed: the same shapes in a log line or a chat
  // are someone's own words and stay as written.
  const page = await browser.open(h.baseTable(), { storage: { orvel_language: "de", page: "activity" } });
  await h.emit(page, "log", { kind: "in", time: "12:00", text: "Stopped: 3 models" });
  await page.evaluate(() => toast("Signed in as me@x.test — your devices can find this PC now"));
  await h.settle(page);
  assert.equal(await page.locator("#log .log-row .text").last().innerText(), "Stopped: 3 models");
  assert.equal(await h.text(page, "#toast"), "Angemeldet als me@x.test — deine Geräte finden diesen PC jetzt");
});

test("a bridge whose address is a placeholder is not set up: calm, online on this network, and Options says what to do", async () => {
  const cases = [
    [{ use_bridge: true, bridge_status: "Not set up" }, "Online · this network only", "status good", true],
    [{ use_bridge: false, bridge_status: "Off" }, "Online · this network only", "status good", false],
    [{ use_bridge: true, bridge_status: "Can't reach the bridge (couldn't connect). Retrying…" },
      "Can't reach the bridge (couldn't connect). Retrying…", "status bad", false],
    [{ use_bridge: true, bridge_status: "Connected" }, "Online · reachable from anywhere", "status good", false],
  ];
  const page = await browser.open(h.baseTable(), { storage: { page: "options" } });
  for (const [fields, text, tone, note] of cases) {
    await h.setAnswer(page, "get_state", { value: h.baseState(fields) });
    await h.emit(page, "state-changed", null);
    await page.clock.runFor(60);
    await h.settle(page);
    const where = fields.bridge_status;
    assert.equal(await h.text(page, "#status-text"), text, where);
    assert.equal(await page.getAttribute("#status", "class"), tone, where);
    assert.equal(await page.isVisible("#bridge-unset"), note, where);
  }
  // An update feed that isn't set up says so when asked, as a note.
  const unset = "Updates aren't set up in this build: its download address is a placeholder. Get new versions where you got this one.";
  await h.setAnswer(page, "check_update", { value: { state: "unset", current: "0.6.45", latest: "", url: "", message: unset } });
  await page.click("#update-btn");
  await h.settle(page);
  assert.equal(await h.text(page, "#update-note"), unset);
  assert.equal(await h.text(page, "#update-btn"), "Check for updates");
});

test("My Devices follows a phone that links or is unlinked, without a Refresh", async () => {
  const phone = { id: "p1", name: "Phone A", last_seen: h.NOW };
  const page = await browser.open(h.baseTable({ my_devices: { value: [] } }), { storage: { page: "connected" } });
  await page.click('#menu [data-page="devices"]');
  await h.settle(page);
  assert.equal(await h.text(page, "#devices"), "Nothing is linked to this PC yet. Your phone appears here once it scans the square.");
  const loads = async () => (await h.commands(page)).filter((c) => c === "my_devices").length;
  const before = await loads();
  // Other activity leaves the list alone.
  await h.emit(page, "log", { kind: "in", time: "12:00", text: "Phone A asked for the model list" });
  await h.setAnswer(page, "my_devices", { value: [phone] });
  await h.emit(page, "log", { kind: "info", time: "12:00", text: "Phone A linked to this PC" });
  await page.clock.runFor(60);
  await h.settle(page);
  assert.deepEqual(await page.locator("#devices .row .name > div:first-child").allInnerTexts(), ["Phone A"]);
  assert.equal(await loads(), before + 1);
  await h.setAnswer(page, "my_devices", { value: [] });
  await h.emit(page, "log", { kind: "info", time: "12:01", text: "Phone A was unlinked from this PC" });
  await page.clock.runFor(60);
  await h.settle(page);
  assert.equal(await page.locator("#devices .row").count(), 0);
});

test("selecting a menu entry moves no entry, in English, German and Arabic", async () => {
  for (const language of ["en", "de", "ar"]) {
    const page = await browser.open(h.baseTable({ my_chats: { value: { chats: [] } } }),
      { storage: { orvel_language: language, page: "connected" } });
    await page.evaluate(() => drawChatKinds());
    const moves = await page.evaluate(h.menuEntryMoves);
    assert.ok(moves[0] >= 14, language + ": " + moves[0] + " entries");
    assert.deepEqual(moves[1], [], language);
  }
});
