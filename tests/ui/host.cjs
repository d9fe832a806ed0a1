// The window's page against the real program: starts orvel_ui_host (the
// program whole, its state in a temporary home, serving ui/ and the command
// channel on 127.0.0.1) and opens pages on it, with the window's own bridge
// script over a small stand-in for the web view's message handler. For page
// tests that want the real commands:
//
//   const host = await startHost();            // or startHost({settings: {...}})
//   const page = await openHostPage(browser, host);
//   ...
//   await host.stop();
//
// host.url is the page's address, host.token the channel's token,
// host.dataDir the program's data folder (settings.json, identity.json) and
// host.port its local API's port on 127.0.0.1.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const HOST = process.env.ORVEL_UI_HOST || "";
const SOURCE_DIR = path.join(__dirname, "..", "..");
const UI_DIR = process.env.ORVEL_UI_DIR || path.join(SOURCE_DIR, "ui");
const APP_ID = "com.quarn.orvel.desktop";
const START_LIMIT_MS = 30000;

// A port on 127.0.0.1 that nobody listens on: the system picks it for a
// socket that is closed again at once.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// The first line the host prints, within START_LIMIT_MS.
function readyLine(child, log) {
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("the host did not start in time\n" + log.join(""))), START_LIMIT_MS);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const end = out.indexOf("\n");
      if (end < 0) return;
      clearTimeout(timer);
      try {
        resolve(JSON.parse(out.slice(0, end)));
      } catch (err) {
        reject(err);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error("the host ended with " + code + "\n" + log.join("")));
    });
  });
}

// Starts the program in a fresh home. `options.settings` is merged into the
// settings.json written first; by default the local API takes a free port and
// the relay bridge is off, so nothing reaches past loopback.
async function startHost(options) {
  if (!HOST) throw new Error("ORVEL_UI_HOST names no program");
  const opts = options || {};
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "orvel-ui-host-"));
  const dataDir = path.join(home, ".config", APP_ID);
  fs.mkdirSync(dataDir, { recursive: true });
  const settings = Object.assign({ port: await freePort(), use_bridge: false }, opts.settings || {});
  fs.writeFileSync(path.join(dataDir, "settings.json"), JSON.stringify(settings));

  // The program's folders follow HOME alone, never the runner's own.
  // `options.env` adds variables: an object, or a function of the home.
  const extra = typeof opts.env === "function" ? opts.env(home) : opts.env || {};
  const env = Object.assign({}, process.env, { HOME: home, TMPDIR: home }, extra);
  for (const name of ["APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY"])
    delete env[name];
  const child = spawn(HOST, ["--ui", UI_DIR], { env, stdio: ["ignore", "pipe", "pipe"] });
  const log = [];
  child.stderr.on("data", (chunk) => { if (log.length < 1000) log.push(String(chunk)); });
  let ready;
  try {
    ready = await readyLine(child, log);
  } catch (err) {
    child.kill("SIGKILL");
    fs.rmSync(home, { recursive: true, force: true });
    throw err;
  }
  const ended = new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.on("exit", resolve);
  });
  return {
    url: ready.url,
    token: ready.token,
    home,
    dataDir,
    port: settings.port,
    log,
    settings: () => JSON.parse(fs.readFileSync(path.join(dataDir, "settings.json"), "utf8")),
    identity: () => JSON.parse(fs.readFileSync(path.join(dataDir, "identity.json"), "utf8")),
    async stop() {
      child.kill("SIGKILL");
      await ended;
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// The window's own bridge script, read from the GTK shell's source, so that
// the pages here run on the very script the window installs.
function windowBridgeScript() {
  const source = fs.readFileSync(path.join(SOURCE_DIR, "src", "shell", "gtk", "gtk_web_view.cpp"), "utf8");
  const found = /k_bridge_script = R"JS\(([\s\S]*?)\)JS"/.exec(source);
  if (!found) throw new Error("the window's bridge script is not in gtk_web_view.cpp");
  return found[1];
}

// Runs in the page before the bridge script, in place of what WebKitGTK and
// the GTK shell give it: the message handler "orvel", whose reply is the
// host's answer to the posted command, and the shell's event delivery, here
// events fetched from the host by long polling.
function hostChannel(token) {
  const headers = { "x-orvel-host-token": token };
  async function postMessage(message) {
    const res = await fetch("/__host/invoke", { method: "POST", headers, body: String(message) });
    if (!res.ok) throw new Error("the host refused the call (" + res.status + ")");
    return res.text();
  }
  window.webkit = { messageHandlers: { orvel: { postMessage } } };
  // Each poll waits at most 20 s on the host; the loop ends after half an
  // hour, longer than any test keeps a page.
  async function follow() {
    const until = Date.now() + 30 * 60 * 1000;
    let next = -1;
    while (Date.now() < until) {
      try {
        const res = await fetch("/__host/events?after=" + next, { headers });
        const got = await res.json();
        if (next >= 0) for (const e of got.events) window.__ORVEL_EVENT__(e.event, e.payload);
        next = got.next;
      } catch {
        await new Promise((resolve) => setTimeout(resolve, 500));
      }
    }
  }
  follow();
}

// A page of the window on `host`, in a context of its own of the harness's
// chromium (a started h.Browser). Real timers: the program answers in its
// own time.
async function openHostPage(browser, host) {
  const context = await browser.browser.newContext({
    locale: "en-US",
    timezoneId: "UTC",
    viewport: { width: 1200, height: 800 },
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(host.url).origin });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err));
  page.errors = errors;
  await page.addInitScript(hostChannel, host.token);
  await page.addInitScript({ content: windowBridgeScript() });
  await page.goto(host.url);
  return page;
}

// Waits up to `ms` for `check` (sync or async) to give a truthy value.
async function eventually(check, ms, what) {
  const until = Date.now() + (ms || 10000);
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > until) throw new Error("timed out waiting for " + (what || "a condition"));
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

module.exports = { startHost, openHostPage, eventually, freePort };
