// The window's pages in its own web engine: WebKitGTK's browser, driven by
// WebKitWebDriver under a virtual X display, with ui/ served from a loopback
// port and a mock shell put in place before the page's scripts (the served
// index.html loads it first). One browser session for a test file; the page
// is loaded again for each table of answers.
//
//   const engine = new WebKit();
//   await engine.start();                 // throws Skip when a part is missing
//   await engine.load(table, {orvel_language: "de"}, {width: 960, height: 760});
//   await engine.run("return document.title");
//   const shot = await engine.screenshot();   // {width, height, pixel(x, y)}
//   await engine.stop();
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const zlib = require("node:zlib");
const { freePort } = require("./host.cjs");

const UI_DIR = process.env.ORVEL_UI_DIR || path.join(__dirname, "..", "..", "ui");
const DRIVER = process.env.ORVEL_WEBKIT_DRIVER || "/usr/bin/WebKitWebDriver";
const BROWSER = process.env.ORVEL_WEBKIT_BROWSER || "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const START_LIMIT_MS = 30000;
const CALL_LIMIT_MS = 30000;
// A session starts the browser: on a machine busy with every other test at
// once that alone has taken over 30 s.
const SESSION_LIMIT_MS = 120000;

// A part of the engine tests this machine lacks.
class Skip extends Error {}

function missingParts() {
  const missing = [];
  if (!fs.existsSync(DRIVER)) missing.push("WebKitWebDriver (webkit2gtk-driver)");
  if (!fs.existsSync(BROWSER)) missing.push("MiniBrowser (libwebkit2gtk-4.1-0)");
  const onPath = (name) => (process.env.PATH || "").split(":").some((dir) => fs.existsSync(path.join(dir, name)));
  if (!onPath("Xvfb")) missing.push("Xvfb");
  return missing;
}

// Runs in the page before its scripts, with `table` mapping a command to
// {value} or {error}, and `storage` the local storage items to set first.
function mockShell(table, storage) {
  for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
  const listeners = new Map();
  const calls = [];
  function invoke(command, args) {
    calls.push(command);
    const entry = table[command];
    if (entry === undefined) return Promise.reject("Command " + command + " not found");
    if ("error" in entry) return Promise.reject(entry.error);
    return Promise.resolve(JSON.parse(JSON.stringify(entry.value)));
  }
  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(handler);
    return Promise.resolve(() => {});
  }
  window.__mock = { calls };
  window.__ORVEL__ = Object.freeze({ core: Object.freeze({ invoke }), event: Object.freeze({ listen }) });
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A PNG as WebKit writes its screenshots: 8 bits per channel, RGB or RGBA,
// not interlaced.
function decodePng(bytes) {
  if (bytes.readUInt32BE(0) !== 0x89504e47) throw new Error("not a PNG");
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString("latin1", at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      channels = { 2: 3, 6: 4 }[colour];
      if (depth !== 8 || !channels || interlace !== 0) throw new Error("a PNG form this reader does not know");
    } else if (type === "IDAT") {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + x] = (line[x] + add) & 0xff;
    }
  }
  return {
    width,
    height,
    bytes,
    pixel(x, y) {
      const i = y * stride + x * channels;
      return [out[i], out[i + 1], out[i + 2]];
    },
  };
}

// The colour that fills most of the box {x, y, width, height} of `shot`,
// a border of `inset` pixels left out.
function dominantColour(shot, box, inset) {
  const counts = new Map();
  const x0 = Math.max(0, Math.ceil(box.x + inset));
  const y0 = Math.max(0, Math.ceil(box.y + inset));
  const x1 = Math.min(shot.width, Math.floor(box.x + box.width - inset));
  const y1 = Math.min(shot.height, Math.floor(box.y + box.height - inset));
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const key = shot.pixel(x, y).join(",");
      counts.set(key, (counts.get(key) || 0) + 1);
    }
  }
  let best = null;
  for (const [key, n] of counts) if (!best || n > best[1]) best = [key, n];
  return best ? best[0].split(",").map(Number) : null;
}

// The contrast of two sRGB colours as WCAG 2 defines it.
function contrast(one, two) {
  const luminance = (rgb) => {
    const [r, g, b] = rgb.map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [hi, lo] = [luminance(one), luminance(two)].sort((a, b) => b - a);
  return (hi + 0.05) / (lo + 0.05);
}

class WebKit {
  constructor() {
    this.children = [];
    this.table = {};
    this.storage = {};
  }

  async start() {
    const missing = missingParts();
    if (missing.length > 0) throw new Skip("missing " + missing.join(", ") + " (scripts/install-deps installs them)");
    this.server = await this.serveUi();
    this.origin = "http://127.0.0.1:" + this.server.address().port;
    const display = await this.startDisplay();
    const port = await freePort();
    // The C locale, as on a machine set up with none: the pages choose their
    // language themselves.
    const env = Object.assign({}, process.env, { DISPLAY: display, LANG: "C.UTF-8", LC_ALL: "C.UTF-8",
      GTK_THEME: "Adwaita", NO_AT_BRIDGE: "1" });
    delete env.WAYLAND_DISPLAY;
    this.spawn(DRIVER, ["--port=" + port, "--host=local"], env);
    this.base = "http://127.0.0.1:" + port;
    const until = Date.now() + START_LIMIT_MS;
    for (;;) {
      try {
        await this.call("GET", "/status");
        break;
      } catch (err) {
        if (Date.now() > until) throw new Error("WebKitWebDriver did not start: " + err.message + "\n" + this.log());
        await pause(100);
      }
    }
    const session = await this.call("POST", "/session", { capabilities: { alwaysMatch: {
      "webkitgtk:browserOptions": { binary: BROWSER, args: ["--automation"] },
    } } }, SESSION_LIMIT_MS);
    this.session = "/session/" + session.sessionId;
  }

  async stop() {
    if (this.session) await this.call("DELETE", this.session).catch(() => {});
    for (const child of this.children.reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const ended = new Promise((resolve) => child.on("exit", resolve));
      child.kill("SIGKILL");
      await ended;
    }
    if (this.server) {
      this.server.closeAllConnections();
      await new Promise((resolve) => this.server.close(resolve));
    }
  }

  spawn(program, args, env, stdio) {
    const child = spawn(program, args, { env, stdio: stdio || ["ignore", "pipe", "pipe"] });
    child.logged = [];
    for (const stream of [child.stdout, child.stderr]) {
      if (stream) stream.on("data", (chunk) => { if (child.logged.length < 200) child.logged.push(String(chunk)); });
    }
    this.children.push(child);
    return child;
  }

  log() {
    return this.children.map((c) => c.spawnfile + ": " + c.logged.join("")).join("\n");
  }

  // Xvfb picks a free display number itself and writes it to fd 3.
  startDisplay() {
    const child = this.spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1600x1200x24"],
      process.env, ["ignore", "ignore", "pipe", "pipe"]);
    return new Promise((resolve, reject) => {
      let got = "";
      const timer = setTimeout(() => reject(new Error("Xvfb did not start\n" + this.log())), START_LIMIT_MS);
      child.stdio[3].on("data", (chunk) => {
        got += chunk;
        if (!got.includes("\n")) return;
        clearTimeout(timer);
        resolve(":" + got.trim());
      });
      child.on("exit", (code) => {
        clearTimeout(timer);
        reject(new Error("Xvfb ended with " + code + "\n" + this.log()));
      });
    });
  }

  // ui/ from 127.0.0.1; index.html loads /__mock.js before its own scripts.
  serveUi() {
    const server = http.createServer((req, res) => {
      const name = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname).replace(/^\/+/, "") || "index.html";
      if (name === "__mock.js") {
        res.writeHead(200, { "content-type": TYPES[".js"], "cache-control": "no-store" });
        res.end("(" + mockShell + ")(" + JSON.stringify(this.table) + ", " + JSON.stringify(this.storage) + ");");
        return;
      }
      const file = path.join(UI_DIR, name);
      if (!file.startsWith(UI_DIR + path.sep) || !fs.existsSync(file)) {
        res.writeHead(404).end();
        return;
      }
      let body = fs.readFileSync(file);
      if (name === "index.html") {
        const html = String(body);
        const first = html.indexOf("<script");
        body = html.slice(0, first) + '<script src="/__mock.js"></script>\n' + html.slice(first);
      }
      res.writeHead(200, { "content-type": TYPES[path.extname(file)] || "application/octet-stream", "cache-control": "no-store" });
      res.end(body);
    });
    server.keepAliveTimeout = 1000;
    return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
  }

  async call(method, where, body, limit) {
    const res = await fetch(this.base + where, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(limit || CALL_LIMIT_MS),
    });
    const answer = await res.json();
    if (!res.ok) throw new Error(method + " " + where + ": " + JSON.stringify(answer.value || answer));
    return answer.value;
  }

  // Runs `script` (a function body) in the page with `args`; gives its result.
  run(script, ...args) {
    return this.call("POST", this.session + "/execute/sync", { script, args });
  }

  // Sets the window so that the page itself is `size` (the browser's own
  // bars take the rest). The page learns of a new window size a little
  // later, and on a busy machine much later: its size is read until it
  // holds still.
  async resize(size) {
    let rect = { width: size.width, height: size.height };
    let seen = null;
    for (let tries = 0; tries < 6; tries++) {
      await this.call("POST", this.session + "/window/rect", rect);
      seen = await this.pageSize();
      const [w, h] = seen;
      if (w === size.width && h === size.height) return;
      rect = { width: rect.width + size.width - w, height: rect.height + size.height - h };
    }
    throw new Error("could not make the page " + size.width + "x" + size.height + " (it stayed " + seen.join("x") + ")");
  }

  // The page's size once two reads 100 ms apart agree (or after 5 s).
  async pageSize() {
    const read = () => this.run("return [innerWidth, innerHeight]");
    let last = await read();
    for (const until = Date.now() + 5000; Date.now() < until;) {
      await pause(100);
      const now = await read();
      if (now[0] === last[0] && now[1] === last[1]) return now;
      last = now;
    }
    return last;
  }

  // Opens index.html with the mock answering from `table`, after `storage`
  // is set, at `size`; waits for the page's start to settle.
  async load(table, storage, size) {
    this.table = table;
    this.storage = storage || {};
    await this.call("POST", this.session + "/url", { url: this.origin + "/index.html" });
    if (size) await this.resize(size);
    await this.settle();
  }

  // Two frames drawn: pending answers are in and laid out.
  settle() {
    return this.call("POST", this.session + "/execute/async", {
      script: "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
      args: [],
    });
  }

  async screenshot() {
    const png = Buffer.from(await this.call("GET", this.session + "/screenshot"), "base64");
    return decodePng(png);
  }
}

module.exports = { WebKit, Skip, contrast, dominantColour, decodePng };
