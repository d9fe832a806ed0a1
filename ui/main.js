"use strict";
// The window's behaviour. Everything shown comes from the core's commands and
// everything changed goes back through them; the page keeps no data of its own
// beyond a few browser-storage keys. Text from outside (names, titles, log
// lines) is only ever set as text, never parsed as markup.
//
// This file is the frame the pages share: the helpers, the in-page question,
// the menu, the status line, the state and the settings form, the update
// button and the start-up. Each page has a file of its own (connected.js,
// phone.js, answers.js, …), loaded before this one; the start-up below runs
// once all of them are in.

const shell = window.__ORVEL__;
const invoke = (command, args) => shell.core.invoke(command, args || {});
const listen = (event, handler) => shell.event.listen(event, handler);

const FILE_DROP_EVENT = "shell:file-drop";
const BACKENDS = ["claude-desktop", "claude-cli", "chatgpt", "openai", "ollama"];
// The bridge's status while its address is a placeholder that never resolves.
const BRIDGE_NOT_SET_UP = "Not set up";

let state = null;
let currentPage = "connected";

const $ = (id) => document.getElementById(id);

// A new element with its class and text; children may be elements or texts.
function el(tag, className, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

function button(text, className, onClick) {
  const b = el("button", className, text);
  b.addEventListener("click", onClick);
  return b;
}

function dot(tone) {
  return el("span", "dot" + (tone ? " " + tone : ""));
}

function emptyRow(text) {
  return el("div", "empty", text);
}

function failureText(err) {
  if (err instanceof Error) return err.message;
  return String(err);
}

// A list command that fails counts as an empty list.
async function list(command, args) {
  try {
    const answer = await invoke(command, args);
    return Array.isArray(answer) ? answer : [];
  } catch {
    return [];
  }
}

// Our own SVG (pairing square, authenticator key) is the only markup the page
// inserts; it is parsed as SVG and only an <svg> root is taken.
function putSvg(box, svgText) {
  box.replaceChildren();
  const doc = new DOMParser().parseFromString(String(svgText), "image/svg+xml");
  const root = doc.documentElement;
  if (root && root.localName === "svg") box.append(document.importNode(root, true));
}

// --- shared page functions -------------------------------------------------

let toastTimer = null;
function toast(msg) {
  const t = $("toast");
  t.textContent = String(msg);
  t.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove("show"), 2200);
}

// Asks the person in the window itself, in the window's language (the texts
// are English and translated as they appear): resolves true when `yes` is
// clicked, false on Cancel or Escape. `detail` (a name from outside) shows
// under the question as it is. A question asked while another is open
// answers the older one with false and takes its place.
let askResolve = null;
function settleAsk(answer) {
  const resolve = askResolve;
  askResolve = null;
  if (resolve) resolve(answer);
}

function ask(question, yes, detail) {
  const box = $("ask");
  settleAsk(false);
  $("ask-text").textContent = question;
  $("ask-detail").textContent = detail || "";
  $("ask-detail").hidden = !detail;
  $("ask-yes").textContent = yes;
  return new Promise((resolve) => {
    askResolve = resolve;
    if (!box.open) box.showModal();
    $("ask-no").focus();
  });
}

function attachAsk() {
  const box = $("ask");
  on("ask-yes", "click", () => {
    settleAsk(true);
    box.close();
  });
  on("ask-no", "click", () => {
    settleAsk(false);
    box.close();
  });
  // Escape closes the dialog by itself. The event comes a moment after any
  // close: by then a new question may be open, which it must leave alone.
  on("ask", "close", () => {
    if (!box.open) settleAsk(false);
  });
}

async function putOnClipboard(text, okText) {
  try {
    await navigator.clipboard.writeText(text);
    toast(okText);
  } catch {
    toast("Couldn't copy. Select it and press Ctrl+C.");
  }
}

function copy(text, what) {
  return putOnClipboard(text, what + " copied");
}

// A reload never overwrites what is being typed.
function setField(id, value) {
  const field = $(id);
  if (document.activeElement === field) return;
  field.value = value === null || value === undefined ? "" : String(value);
}

// Halves go to the even neighbour, so that 30 seconds is still "just now"
// while 90 seconds is 2 minutes and 36 hours 2 days.
function roundHalfEven(x) {
  const r = Math.round(x);
  return Math.abs(x % 1) === 0.5 && r % 2 !== 0 ? r - 1 : r;
}

function ago(ms) {
  const minutes = roundHalfEven((Date.now() - ms) / 60000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return minutes + (minutes === 1 ? " minute ago" : " minutes ago");
  const hours = roundHalfEven(minutes / 60);
  if (hours < 24) return hours + (hours === 1 ? " hour ago" : " hours ago");
  const days = roundHalfEven(hours / 24);
  return days + (days === 1 ? " day ago" : " days ago");
}

function sized(n) {
  const mb = n / 1048576;
  if (mb >= 1024) return (mb / 1024).toFixed(1) + " GB";
  let rounded = Math.round(mb);
  if (n !== 0 && rounded < 1) rounded = 1;
  return rounded + " MB";
}

// A slow command whose sentence (or failure text) goes on a line of its own,
// its button disabled until it answers.
async function answerOnLine(buttonId, lineId, waiting, command) {
  const b = $(buttonId);
  const line = $(lineId);
  b.disabled = true;
  line.textContent = waiting;
  try {
    line.textContent = await invoke(command);
  } catch (err) {
    line.textContent = failureText(err);
  }
  b.disabled = false;
}

async function openFolder(path, showFailure) {
  try {
    await invoke("open_folder", { path });
  } catch (err) {
    if (showFailure) toast(failureText(err));
  }
}

// --- the frame --------------------------------------------------------------

function show(page) {
  if (!$("page-" + page)) page = "connected";
  for (const section of document.querySelectorAll("section.page")) section.hidden = section.id !== "page-" + page;
  for (const entry of document.querySelectorAll("#menu [data-page]"))
    entry.classList.toggle("active", entry.dataset.page === page);
  // A chat kind stays marked only while its chats are shown.
  if (page !== "chat") for (const entry of document.querySelectorAll("#chat-menu .active")) entry.classList.remove("active");
  $("main").scrollTop = 0;
  currentPage = page;
  try {
    localStorage.setItem("page", page);
  } catch {
    // A page that cannot be remembered still shows.
  }
}

function onMenu(page) {
  show(page);
  if (page === "chat") enterChats();
  else stopChatPoll();
  if (page === "connected") loadActiveChats(true);
  else if (page === "answers") loadApps();
  else if (page === "devices") loadDevices();
  else if (page === "peers") openPeers();
  else if (page === "pictures") loadPictures();
}

function statusLine(s) {
  if (!s) return { text: "Starting…", tone: "", title: "" };
  const server = String(s.server || "");
  const bridge = String(s.bridge_status || "");
  const listening = server.startsWith("Listening");
  const connected = bridge === "Connected";
  // A bridge whose address is a placeholder is no failure: this PC is
  // online on its network, and Options says how to set the bridge up.
  const localOnly = !s.use_bridge || bridge === BRIDGE_NOT_SET_UP;
  let text;
  if (!listening) text = server;
  else if (localOnly) text = "Online · this network only";
  else if (connected) text = "Online · reachable from anywhere";
  else text = bridge || "Connecting…";
  let tone = "";
  if (!listening || bridge.startsWith("Can't")) tone = "bad";
  else if (localOnly || connected) tone = "good";
  const title = server + (s.use_bridge ? " · bridge: " + bridge : "");
  return { text, tone, title };
}

function drawStatus() {
  const line = statusLine(state);
  const box = $("status");
  $("status-text").textContent = line.text;
  box.className = "status" + (line.tone ? " " + line.tone : "");
  box.title = line.title;
  $("bridge-unset").hidden = !(state && state.use_bridge && state.bridge_status === BRIDGE_NOT_SET_UP);
}

// What differs between systems: parts marked data-for-system show only on
// theirs, and the language picker names the system's language. A program
// that doesn't say which system it runs on is the Windows one.
function drawSystem() {
  const system = String(state.system || "windows");
  const root = document.documentElement;
  if (root.dataset.system !== system) {
    root.dataset.system = system;
    if (window.ORVEL_LANGUAGES) window.ORVEL_LANGUAGES.systemKnown();
  }
  for (const part of document.querySelectorAll("[data-for-system]")) part.hidden = part.dataset.forSystem !== system;
  $("inbox-dir").textContent = state.inbox_dir || "";
}

// --- state and settings ------------------------------------------------------

async function load() {
  const answer = await invoke("get_state");
  state = answer;
}

async function reload() {
  try {
    await load();
  } catch {
    return;
  }
  render();
}

let reloadTimer = null;
function onStateChanged() {
  clearTimeout(reloadTimer);
  reloadTimer = setTimeout(reload, 60);
  if (currentPage === "peers") loadPeerLists();
}

function settingsPatch() {
  const checked = (id) => $(id).checked;
  return {
    port: parseInt($("port").value, 10) || 8787,
    openai_key: $("openai_key").value,
    ollama_url: $("ollama_url").value,
    use_openai: checked("use_openai"),
    use_ollama: checked("use_ollama"),
    use_chatgpt: checked("use_chatgpt"),
    use_bridge: checked("use_bridge"),
    bridge_url: $("bridge_url").value,
    use_claude_desktop: checked("use_claude_desktop"),
    keep_text_copies: checked("keep_text_copies"),
    claude_reply_dir: $("claude_reply_dir").value,
    claude_cli_dir: $("claude_cli_dir").value,
  };
}

async function save() {
  // Until the first state has filled the form, its fields are empty: saving
  // them would wipe every setting.
  if (!state) return;
  try {
    await invoke("save_settings", { patch: settingsPatch() });
  } catch (err) {
    toast(failureText(err));
  }
}

const typingTimers = new Map();
function saveAfterTyping(id) {
  clearTimeout(typingTimers.get(id));
  typingTimers.set(id, setTimeout(save, 700));
}

function render() {
  if (!state) return;
  drawSystem();
  drawStatus();
  drawAddresses();
  drawCode();
  drawAccount();
  drawPairingSquare();
  setField("email", state.email);
  setField("bridge_url", state.bridge_url);
  setField("claude_reply_dir", state.claude_reply_dir);
  setField("claude_cli_dir", state.claude_cli_dir);
  setField("openai_key", state.openai_key);
  setField("ollama_url", state.ollama_url);
  setField("port", state.port);
  for (const id of ["use_claude_desktop", "use_chatgpt", "use_openai", "use_ollama", "keep_text_copies", "use_bridge",
    "keep_running", "autostart"])
    $(id).checked = !!state[id];
  $("chats-dir").textContent = state.chats_dir || "";
  drawChatgptButton();
  drawBackends();
  drawSources();
  loadActiveChats(false);
  drawSecurity();
  drawModels();
  drawChatPicker();
}

// --- the update button -------------------------------------------------------------

const update = { url: "", path: "" };

async function checkUpdate(quiet) {
  const note = $("update-note");
  const b = $("update-btn");
  if (!quiet) {
    note.textContent = "Checking…";
    b.textContent = "Checking…";
  }
  let answer;
  try {
    answer = await invoke("check_update");
  } catch (err) {
    answer = { state: "problem", message: failureText(err) };
  }
  answer = answer || {};
  if (answer.state === "available") {
    update.url = String(answer.url || "");
    note.textContent = "Version " + answer.latest + " is ready — you're on " + answer.current +
      ". One click does it all.";
    b.textContent = "Update now";
  } else if (answer.state === "current") {
    note.textContent = quiet ? "" : "Version " + answer.current + " — this is the newest.";
    b.textContent = "Check for updates";
  } else {
    note.textContent = quiet ? "" : answer.message || "Couldn't check just now.";
    b.textContent = "Check for updates";
  }
}

async function updateClick() {
  if (!update.url) {
    checkUpdate(false);
    return;
  }
  const note = $("update-note");
  const b = $("update-btn");
  b.disabled = true;
  try {
    if (!update.path) {
      note.textContent = "Downloading the new version…";
      b.textContent = "Updating…";
      update.path = String(await invoke("download_update", { url: update.url }));
    }
    note.textContent = "Swapping in the new version — Orvel Desktop reopens itself in a moment.";
    b.textContent = "Updating…";
    await invoke("install_update", { path: update.path });
  } catch (err) {
    b.disabled = false;
    note.textContent = failureText(err);
    b.textContent = "Try again";
  }
}

// --- start-up -------------------------------------------------------------------

function on(id, event, handler) {
  $(id).addEventListener(event, handler);
}

function attachHandlers() {
  attachAsk();
  for (const entry of document.querySelectorAll("#menu [data-page]"))
    entry.addEventListener("click", () => onMenu(entry.dataset.page));
  on("update-btn", "click", updateClick);

  for (const id of ["openai_key", "ollama_url"]) on(id, "input", () => saveAfterTyping(id));
  for (const id of ["port", "bridge_url", "claude_reply_dir", "claude_cli_dir"]) on(id, "change", save);
  for (const id of ["use_bridge", "use_claude_desktop", "use_chatgpt", "use_openai", "use_ollama", "keep_text_copies"])
    on(id, "change", save);

  attachPhone();
  attachAnswers();
  attachOptions();
  attachDevices();
  attachPeers();
  attachPictures();
  attachModels();
  attachSecurity();
  attachActivity();

  listen("state-changed", onStateChanged);
  listen("log", (event) => {
    addLog(event.payload);
    noteDeviceLog(event.payload);
  });
  listen("peer-progress", onPeerProgress);
  listen(FILE_DROP_EVENT, onFileDrop);
}

function storedPage() {
  try {
    return localStorage.getItem("page") || "connected";
  } catch {
    return "connected";
  }
}

function start() {
  attachHandlers();
  loadGdrive();
  show(storedPage());
  load().then(render, () => {}).then(loadLogs);
  if (currentPage === "peers") openPeers();
  if (currentPage === "pictures") loadPictures();
  checkUpdate(true);
  loadApps();
  startChats();
}

start();
