// Shared by the page tests: ui/ served from a loopback port, Debian's
// chromium driven by playwright-core, and a mock shell put in place before
// the page's scripts run. The mock records every command call, answers from
// a per-test table and lets the test push events.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { chromium } = require("playwright-core");

const UI_DIR = process.env.ORVEL_UI_DIR || path.join(__dirname, "..", "..", "ui");
const CHROMIUM = process.env.ORVEL_CHROMIUM || "/usr/bin/chromium";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

// Serves the files of ui/ (and nothing above it) on 127.0.0.1.
function serveUi() {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname).replace(/^\/+/, "") || "index.html";
    const file = path.join(UI_DIR, name);
    if (!file.startsWith(UI_DIR + path.sep) || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[path.extname(file)] || "application/octet-stream" });
    res.end(fs.readFileSync(file));
  });
  server.keepAliveTimeout = 1000;
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Runs in the page before its scripts. `table` maps a command to its answer:
// {value: v}, {error: "text"}, {hold: true} (answered later by the test), or a
// list of those used one call after another (the last one repeats).
function mockShell(table) {
  const listeners = new Map();
  const mock = {
    calls: [],
    listened: [],
    table,
    held: [],
    emit(event, payload) {
      for (const handler of (listeners.get(event) || []).slice()) handler({ event, payload });
    },
    release(command, answer) {
      const at = mock.held.findIndex((h) => h.command === command);
      if (at < 0) throw new Error("no held call of " + command);
      const [held] = mock.held.splice(at, 1);
      if ("error" in answer) held.reject(answer.error);
      else held.resolve(answer.value);
    },
  };
  function answerOf(command) {
    let entry = mock.table[command];
    if (Array.isArray(entry)) entry = entry.length > 1 ? entry.shift() : entry[0];
    return entry;
  }
  function invoke(command, args) {
    mock.calls.push({ command, args: JSON.parse(JSON.stringify(args === undefined ? {} : args)) });
    const entry = answerOf(command);
    if (entry === undefined) return Promise.reject("Command " + command + " not found");
    if (entry.hold) return new Promise((resolve, reject) => mock.held.push({ command, resolve, reject }));
    if ("error" in entry) return Promise.reject(entry.error);
    return Promise.resolve(JSON.parse(JSON.stringify(entry.value)));
  }
  function listen(event, handler) {
    mock.listened.push(event);
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(handler);
    return Promise.resolve(() => {
      const list = listeners.get(event);
      list.splice(list.indexOf(handler), 1);
    });
  }
  window.__mock = mock;
  window.__ORVEL__ = Object.freeze({ core: Object.freeze({ invoke }), event: Object.freeze({ listen }) });
}

// A state as get_state answers it on a PC that is set up and online.
function baseState(overrides) {
  return Object.assign({
    server: "Listening on port 8787",
    bridge_status: "Connected",
    use_bridge: true,
    bridge_url: "wss://bridge.invalid",
    addresses: [{ url: "http://127.0.0.1:8787", label: "Loopback" }],
    access_code: "orvel-abcd-efgh-jkmn",
    pc_id: "pc-1234",
    email: "me@example.com",
    account_email: "",
    use_claude_desktop: true,
    use_chatgpt: true,
    use_openai: false,
    use_ollama: true,
    openai_key: "sk-test",
    ollama_url: "http://localhost:11434",
    port: 8787,
    claude_reply_dir: "/home/me/Orvel/attachments",
    claude_cli_dir: "/home/me/work",
    keep_text_copies: true,
    chats_dir: "/home/me/Orvel/chats",
    keep_running: false,
    autostart: true,
    chatgpt_email: null,
    backends: { "claude-desktop": "3 chats", "claude-cli": "Ready", openai: "Off", ollama: "2 models" },
    models: [],
    require_2fa: false,
    devices: [],
  }, overrides || {});
}

// Answers for every command the page calls at start, so that a test only
// names what it is about.
function baseTable(overrides) {
  return Object.assign({
    get_state: { value: baseState() },
    gdrive_status: { value: [false, ""] },
    check_update: { value: { state: "current", current: "0.6.45", latest: "0.6.45", url: "", message: "" } },
    ai_apps: { value: [] },
    active_chats: { value: [] },
    pair_qr: { value: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"><rect width="1" height="1"/></svg>' },
    get_logs: { value: [] },
    save_settings: { value: null },
  }, overrides || {});
}

const NOW = Date.parse("2026-03-02T12:00:00Z");

// One browser for a test file; each test gets its own context and page.
class Browser {
  async start() {
    this.server = await serveUi();
    this.origin = "http://127.0.0.1:" + this.server.address().port;
    this.browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ["--no-sandbox", "--disable-gpu", "--no-proxy-server"],
      timeout: 60000,
    });
  }

  async stop() {
    if (this.browser) await this.browser.close();
    if (this.server) {
      this.server.closeAllConnections();
      await new Promise((resolve) => this.server.close(resolve));
    }
  }

  // A page of the window with the mock shell answering from `table`.
  // options: storage (localStorage items set first), scale (device pixel
  // ratio), clock (false to keep real timers), locale (the browser's
  // language, en-US unless given).
  async open(table, options) {
    const opts = options || {};
    // A test's page lives until the next test opens one: pages left open
    // keep drawing and slow every later test down.
    if (this.context) await this.context.close();
    this.context = null;
    const context = await this.browser.newContext({
      locale: opts.locale || "en-US",
      timezoneId: "UTC",
      deviceScaleFactor: opts.scale || 1,
      viewport: { width: 1200, height: 800 },
    });
    this.context = context;
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: this.origin });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (err) => errors.push(err));
    page.errors = errors;
    if (opts.clock !== false) {
      // Paused: time moves only when a test runs the clock, however slow
      // the machine is.
      // Installed well before NOW: the clock runs on until paused, and on a
      // busy machine that can take a while.
      await page.clock.install({ time: NOW - 120000 });
      await page.clock.pauseAt(NOW);
    }
    if (opts.storage) {
      await page.addInitScript((items) => {
        for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
      }, opts.storage);
    }
    await page.addInitScript(mockShell, table);
    await page.goto(this.origin + "/index.html");
    await settle(page);
    return page;
  }
}

// Lets the page's pending promise work finish.
async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  await page.evaluate(() => Promise.resolve());
}

const calls = (page) => page.evaluate(() => window.__mock.calls);
const commands = async (page) => (await calls(page)).map((c) => c.command);
const callsOf = async (page, command) => (await calls(page)).filter((c) => c.command === command);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]);
const setAnswer = (page, command, answer) =>
  page.evaluate(([c, a]) => { window.__mock.table[c] = a; }, [command, answer]);
const clearCalls = (page) => page.evaluate(() => { window.__mock.calls.length = 0; });
const text = (page, selector) => page.locator(selector).innerText();

// Runs in the page: marks each menu entry in turn and names every entry
// that moved from where it stood with none marked. Gives [entries, moves].
function menuEntryMoves() {
  const entries = [...document.querySelectorAll("#menu button")];
  const tops = () => entries.map((b) => b.getBoundingClientRect().top);
  for (const b of entries) b.classList.remove("active");
  const calm = tops();
  const out = [];
  for (const chosen of entries) {
    for (const b of entries) b.classList.toggle("active", b === chosen);
    const moved = tops().findIndex((top, at) => Math.abs(top - calm[at]) > 0.5);
    if (moved >= 0) out.push(chosen.textContent + " moved " + entries[moved].textContent);
  }
  return [entries.length, out];
}

module.exports = {
  Browser, menuEntryMoves, baseState, baseTable, NOW, settle, calls, commands, callsOf, emit, setAnswer, clearCalls, text,
};
