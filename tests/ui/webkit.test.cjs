// The window's pages in its own engine (WebKitGTK), for what depends on how
// the engine draws: every page at the window's default size and at 1280 x 800,
// in English, German (long texts) and Arabic (right to left), with nothing a
// person needs cut, wrapped or overlapping, every form control readable
// (its text against what the engine painted behind it, at least 4.5:1), the
// side menu whole, and the window's own questions in its language.
// Screenshots of each page go to ORVEL_UI_SHOTS (a folder of the build) when
// it is set.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const h = require("./harness.cjs");
const { WebKit, Skip, contrast, dominantColour } = require("./webkit.cjs");

const SIZES = [{ width: 960, height: 760, name: "default" }, { width: 1280, height: 800, name: "large" }];
const LANGUAGES = ["en", "de", "ar"];
const PAGES = ["connected", "chat", "phone", "answers", "devices", "peers", "pictures", "models", "security", "activity",
  "options", "howto"];
const SHOTS = process.env.ORVEL_UI_SHOTS || "";
const LONG_TITLE = "Planning the Lisbon trip with the whole family in late spring";

// Every page with something in it: a chat open, PCs, phones, models, logs.
function fullTable() {
  const models = [
    { id: "chatgpt/gpt-5", backend: "chatgpt", enabled: true },
    { id: "ollama/llama3.2:latest", backend: "ollama", enabled: true },
    { id: "claude-cli/opus", backend: "claude-cli", enabled: true },
  ];
  const message = (id, role, text, model) =>
    ({ id, role, text, time: 1, model: model || "", error: false, images: [], step: false });
  return h.baseTable({
    get_state: { value: h.baseState({ models, require_2fa: true, devices: [{ id: "d1", name: "Pixel 9", last_used: "2026-03-01" }] }) },
    // Chats of every kind, so that the side menu lists them all.
    my_chats: { value: { chats: [{ id: "m1", title: LONG_TITLE, kind: "gpt", updatedAt: h.NOW },
      ...["deepseek", "mixed", "gemini", "grok", "claude", "other"].map((kind, at) =>
        ({ id: "k" + at, title: kind, kind, updatedAt: h.NOW }))] } },
    my_chat: { value: { id: "m1", title: LONG_TITLE, kind: "gpt", messages: [
      message("1", "user", "Where should we stay?"), message("2", "assistant", "Alfama is close to everything.", "chatgpt/gpt-5"),
    ] } },
    cli_chats: { value: { chats: [{ id: "c1", title: "Fix the build on the old laptop", folder: "/home/me/src/orvel",
      lastActivity: h.NOW, status: "idle" }] } },
    claude_desktop_chats: { value: { chats: [] } },
    refresh_models: { value: null },
    approvals_waiting: { value: { waiting: [] } },
    ai_apps: { value: [{ name: "Claude Desktop", status: "Ready" }] },
    active_chats: { value: [{ title: "Fix the build", agent: "Claude Code", when: h.NOW }] },
    my_devices: { value: [{ id: "p1", name: "Pixel 9", model: "Pixel", last_seen: h.NOW }] },
    peer_requests: { value: [] },
    linked_pcs: { value: [{ name: "Office", reach: "10.0.0.2:8787", code: "c", online: true }] },
    peers_scan: { value: [] },
    pictures: { value: [] },
    get_logs: { value: [{ time: "10:00:00", kind: "in", text: "Phone asked for the chats" }] },
    new_access_code: { value: null },
  });
}

// Runs in the page: what a person would find wrong on the page shown, and
// the boxes and text colours of the form controls in view.
function inspectPage() {
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return false;
    for (let at = el; at; at = at.parentElement) {
      const s = getComputedStyle(at);
      if (s.visibility === "hidden" || s.display === "none" || Number(s.opacity) === 0) return false;
    }
    return true;
  };
  const name = (el) => el.id ? "#" + el.id : el.tagName.toLowerCase() + "." + [...el.classList].join(".") +
    " \"" + el.textContent.trim().slice(0, 30) + "\"";
  // While a question is open, the page behind it is dimmed: only the question counts.
  const asking = document.querySelector("dialog[open]");
  const scope = asking ? [asking] : [...document.querySelectorAll("#side, section.page:not([hidden])")];
  const all = scope.flatMap((root) => [root, ...root.querySelectorAll("*")]).filter(visible);
  const faults = [];

  // A button keeps its words on one line and inside its box.
  for (const b of all.filter((el) => el.tagName === "BUTTON" && !el.closest("#menu") && !el.matches(".chat-row"))) {
    const range = document.createRange();
    range.selectNodeContents(b);
    const text = range.getBoundingClientRect();
    const line = parseFloat(getComputedStyle(b).fontSize) * 1.6;
    if (text.height > line || b.scrollWidth > b.clientWidth + 1) faults.push("wrapped or overflowing button " + name(b));
  }
  // A text cut short shows whole on hover.
  for (const el of all) {
    const s = getComputedStyle(el);
    if (!/hidden|clip/.test(s.overflowX) || el.scrollWidth <= el.clientWidth + 1 || !el.textContent.trim()) continue;
    if (["TEXTAREA", "INPUT", "SELECT"].includes(el.tagName) || el.matches("#main, #side, .chat-list, .chat-feed")) continue;
    const hover = el.closest("[title]");
    const whole = el.textContent.trim();
    if (s.textOverflow !== "ellipsis" || !hover || !hover.title.includes(whole)) faults.push("cut text " + name(el));
  }
  // Nothing sticks out sideways, and the parts of a row do not overlap.
  for (const box of [document.documentElement, document.getElementById("main"), document.getElementById("side")]) {
    if (box.scrollWidth > box.clientWidth + 1) faults.push("sideways overflow of " + name(box));
  }
  for (const row of all.filter((el) => el.matches(".chat-head, .page-head, .card-head, .row, .option, .code-row, .row-form, .ask-buttons"))) {
    const parts = [...row.children].filter(visible).map((el) => [el, el.getBoundingClientRect()]);
    for (let i = 0; i < parts.length; i++) {
      for (let j = i + 1; j < parts.length; j++) {
        const [a, ra] = parts[i];
        const [b, rb] = parts[j];
        const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
        const hgt = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
        if (w > 1 && hgt > 1) faults.push("overlap of " + name(a) + " and " + name(b));
      }
    }
  }
  // The title row of My Chats keeps its parts on one row.
  for (const row of all.filter((el) => el.matches(".chat-head"))) {
    const parts = [...row.children].filter(visible).map((el) => el.getBoundingClientRect());
    if (Math.max(...parts.map((r) => r.top)) >= Math.min(...parts.map((r) => r.bottom))) faults.push("the chat's title row wraps");
  }
  // The side menu fits the window: its last entry is in view.
  const last = document.getElementById("update-btn").getBoundingClientRect();
  if (!asking && last.bottom > innerHeight) faults.push("the side menu's \"Check for updates\" is below the fold");

  const controls = all.filter((el) => el.matches("button, select, textarea, input:not([type=checkbox]):not([type=radio])") &&
    !el.disabled).map((el) => {
    const r = el.getBoundingClientRect();
    return { what: name(el), color: getComputedStyle(el).color, box: { x: r.x, y: r.y, width: r.width, height: r.height },
      inView: r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth };
  });
  const main = document.getElementById("main");
  return { faults, controls, more: main.scrollTop + main.clientHeight < main.scrollHeight - 1 };
}

const rgb = (css) => css.match(/[\d.]+/g).slice(0, 3).map(Number);

// Checks the controls in view against a screenshot; scrolls the main panel
// down a screen at a time until every control has been seen.
async function readable(engine, label) {
  const faults = [];
  const seen = new Set();
  for (let screen = 0; screen < 6; screen++) {
    const found = await engine.run("return (" + inspectPage + ")()");
    if (screen === 0) faults.push(...found.faults.map((f) => label + ": " + f));
    const shot = await engine.screenshot();
    if (screen === 0 && SHOTS) fs.writeFileSync(path.join(SHOTS, label.replace(/[^\w-]+/g, "-") + ".png"), shot.bytes);
    for (const c of found.controls.filter((c) => c.inView && !seen.has(c.what))) {
      seen.add(c.what);
      const behind = dominantColour(shot, c.box, 3);
      if (!behind) continue;
      const ratio = contrast(rgb(c.color), behind);
      if (ratio < 4.5) faults.push(`${label}: ${c.what} reads ${ratio.toFixed(2)}:1 (${c.color} on rgb(${behind}))`);
    }
    if (!found.more) break;
    await engine.run("const m = document.getElementById('main'); m.scrollTop += m.clientHeight - 40;");
    await engine.settle();
  }
  return faults;
}

const engine = new WebKit();
let skip = false;
before(async () => {
  try {
    await engine.start();
  } catch (err) {
    // The runner names a failed hook without its error.
    if (!(err instanceof Skip) || process.env.CI) console.error(err);
    if (!(err instanceof Skip)) throw err;
    if (process.env.CI) throw err;
    skip = err.message;
  }
  if (SHOTS) fs.mkdirSync(SHOTS, { recursive: true });
});
after(() => engine.stop());

async function showPage(page) {
  await engine.run("document.querySelector('#menu [data-page=\"' + arguments[0] + '\"]').click()", page);
  await engine.settle();
  if (page === "chat") {
    // The phone chat with the long title is opened, as a person would.
    await engine.run("[...document.querySelectorAll('#chat-list .chat-row')].find((r) => r.textContent.includes('Lisbon')).click()");
    await engine.settle();
  }
}

test("every page, at both sizes, in English, German and Arabic: readable, whole, nothing cut or overlapping", async (t) => {
  if (skip) return t.skip(skip);
  const faults = [];
  for (const language of LANGUAGES) {
    for (const size of SIZES) {
      await engine.load(fullTable(), { orvel_language: language, page: "connected" }, size);
      for (const page of PAGES) {
        await showPage(page);
        faults.push(...await readable(engine, `${language}-${size.name}-${page}`));
      }
      assert.deepEqual(await engine.run("return [document.documentElement.lang, document.documentElement.dir]"),
        [language, language === "ar" ? "rtl" : "ltr"]);
    }
  }
  assert.deepEqual(faults, []);
});

test("one menu entry is marked at a time, also after a chat kind", async (t) => {
  if (skip) return t.skip(skip);
  await engine.load(fullTable(), { orvel_language: "en", page: "connected" }, SIZES[0]);
  const marked = () => engine.run("return [...document.querySelectorAll('#menu button.active')].map((b) => b.textContent)");
  await engine.run("document.querySelector('#menu [data-page=chat]').click()");
  await engine.settle();
  await engine.run("document.querySelector('#chat-menu .chat-kind').click()");
  await engine.settle();
  assert.deepEqual(await marked(), ["My GPT chats"]);
  for (const page of ["options", "connected"]) {
    await showPage(page);
    assert.equal((await marked()).length, 1, page);
  }
});

test("the window's questions are its own dialog, in its language and readable", async (t) => {
  if (skip) return t.skip(skip);
  const faults = [];
  for (const language of LANGUAGES) {
    await engine.load(fullTable(), { orvel_language: language, page: "phone" }, SIZES[0]);
    const words = await engine.run("return window.ORVEL_WORDS[arguments[0]] || {}", language);
    await engine.run("document.getElementById('code-new').click()");
    await engine.settle();
    const shown = await engine.run("const d = document.getElementById('ask'); const r = d.getBoundingClientRect();" +
      "return {open: d.open, text: document.getElementById('ask-text').textContent," +
      " yes: document.getElementById('ask-yes').textContent, no: document.getElementById('ask-no').textContent," +
      " inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight}");
    const question = "Make a new access code? Phones using the old one will need the new code.";
    assert.deepEqual(shown, { open: true, text: words[question] || question, yes: words["New code"] || "New code",
      no: words["Cancel"] || "Cancel", inside: true }, language);
    faults.push(...await readable(engine, `${language}-default-question`));
    await engine.run("document.getElementById('ask-no').click()");
    await engine.settle();
    assert.deepEqual(await engine.run("return [document.getElementById('ask').open, window.__mock.calls.includes('new_access_code')]"),
      [false, false], language);
  }
  assert.deepEqual(faults, []);
});

test("under the C locale the picker's first entry names a language", async (t) => {
  if (skip) return t.skip(skip);
  await engine.load(fullTable(), { orvel_language: "", page: "options" }, SIZES[0]);
  assert.deepEqual(await engine.run("return [navigator.language, document.querySelector('#language option').textContent," +
    " document.documentElement.lang]"), ["C", "Windows' language (English)", "en"]);
});

test("selecting a menu entry moves no entry in the window's engine, in English, German and Arabic", async (t) => {
  if (skip) return t.skip(skip);
  for (const language of LANGUAGES) {
    await engine.load(fullTable(), { orvel_language: language, page: "connected" }, SIZES[0]);
    // The chat kinds join the menu once My Chats has been opened.
    await showPage("chat");
    const moves = await engine.run("return (" + h.menuEntryMoves + ")()");
    assert.ok(moves[0] >= 18, language + ": " + moves[0] + " entries");
    assert.deepEqual(moves[1], [], language);
  }
});

// A real folder's path can run long, with no blank to wrap at.
const INBOX = "/home/someone.with.a.long.name/Documents/Orvel/Inbox/" + "sub_folder_".repeat(6) + "end";

test("on Linux the window's engine shows this system's words, statuses in its language and a calm bridge", async (t) => {
  if (skip) return t.skip(skip);
  const table = fullTable();
  Object.assign(table.get_state.value, {
    system: "linux", inbox_dir: INBOX, use_bridge: true, bridge_status: "Not set up",
    backends: { ...table.get_state.value.backends, ollama: "Not running at http://localhost:11434" },
  });
  await engine.load(table, { orvel_language: "de", page: "options" }, SIZES[0]);
  const shown = await engine.run(`
    const seen = (id) => document.getElementById(id).offsetParent !== null;
    return {
      autostart: document.querySelector(".option:has(#autostart) > span").innerText.replace(/\\s+/g, " ").trim(),
      picker: document.querySelector("#language option").textContent,
      status: [document.getElementById("status-text").textContent, document.getElementById("status").className],
      unset: seen("bridge-unset"),
      ollama: document.querySelector('[data-backend="ollama"]').textContent,
      inbox: document.getElementById("inbox-dir").textContent,
    };`);
  assert.match(shown.picker, /^Systemsprache \(/);
  delete shown.picker;
  assert.deepEqual(shown, {
    autostart: "Beim Anmelden starten (öffnet sich im Infobereich)",
    status: ["Online · nur dieses Netzwerk", "status good"],
    unset: true,
    ollama: "Läuft nicht unter http://localhost:11434",
    inbox: INBOX,
  });
  const faults = await readable(engine, "de-linux-options");
  for (const page of ["peers", "phone"]) {
    await showPage(page);
    faults.push(...await readable(engine, "de-linux-" + page));
  }
  assert.deepEqual(faults, []);
});
