"use strict";
// The window's behaviour. Everything shown comes from the core's commands and
// everything changed goes back through them; the page keeps no data of its own
// beyond a few browser-storage keys. Text from outside (names, titles, log
// lines) is only ever set as text, never parsed as markup.

const shell = window.__ORVEL__;
const invoke = (command, args) => shell.core.invoke(command, args || {});
const listen = (event, handler) => shell.event.listen(event, handler);

const FILE_DROP_EVENT = "shell:file-drop";
const BACKENDS = ["claude-desktop", "claude-cli", "chatgpt", "openai", "ollama"];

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
  let text;
  if (!listening) text = server;
  else if (!s.use_bridge) text = "Online · this network only";
  else if (connected) text = "Online · reachable from anywhere";
  else text = bridge || "Connecting…";
  let tone = "";
  if (!listening || bridge.startsWith("Can't")) tone = "bad";
  else if (!s.use_bridge || connected) tone = "good";
  const title = server + (s.use_bridge ? " · bridge: " + bridge : "");
  return { text, tone, title };
}

function drawStatus() {
  const line = statusLine(state);
  const box = $("status");
  $("status-text").textContent = line.text;
  box.className = "status" + (line.tone ? " " + line.tone : "");
  box.title = line.title;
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

// --- backend statuses and the Connected page --------------------------------

const COUNT_WORDS = /\d (model|chats)/;

function backendText(name) {
  const own = state && state.backends ? state.backends[name] : undefined;
  let text = own === undefined || own === null ? "Checking…" : String(own);
  const email = state ? state.chatgpt_email : null;
  if (name === "chatgpt" && email !== null && email !== undefined && text.includes("model"))
    text = "Signed in as " + (email || "ChatGPT user") + " · " + text;
  const fine = (own !== undefined && own !== null && COUNT_WORDS.test(String(own))) ||
    ["Off", "No API key", "Not signed in", "Checking"].some((start) => text.startsWith(start));
  return { text, bad: !fine };
}

function drawBackends() {
  for (const node of document.querySelectorAll("[data-backend]")) {
    const { text, bad } = backendText(node.dataset.backend);
    node.textContent = text;
    node.classList.toggle("bad", bad);
  }
}

function sourceDot(on, status) {
  if (!on) return "";
  const text = status === undefined || status === null ? "" : String(status);
  if (COUNT_WORDS.test(text) || text.includes("Signed in")) return "good";
  const shown = text || "Checking…";
  if (shown.startsWith("Checking") || shown.startsWith("Starting")) return "busy";
  return "";
}

function drawSources() {
  const backends = state.backends || {};
  const email = state.chatgpt_email;
  const chatgpt = email !== null && email !== undefined
    ? "Signed in as " + (email || "ChatGPT user")
    : "Not signed in here — your phone can still use its own";
  const rows = [
    ["Claude Desktop", "use_claude_desktop", backends["claude-desktop"]],
    ["ChatGPT on this PC", "use_chatgpt", chatgpt],
    ["OpenAI API", "use_openai", backends.openai],
    ["Ollama", "use_ollama", backends.ollama],
  ];
  $("sources").replaceChildren(...rows.map(([name, key, status]) => {
    const on = !!state[key];
    const label = !on ? "Off" : status === undefined || status === null ? "Checking…" : String(status);
    return el("div", "row", dot(sourceDot(on, status)), el("span", "name", name), el("span", "sub", label));
  }));
}

let activeChatsLoadedAt = null;
async function loadActiveChats(now) {
  if (!now && activeChatsLoadedAt !== null && Date.now() - activeChatsLoadedAt < 4000) return;
  activeChatsLoadedAt = Date.now();
  const chats = await list("active_chats");
  $("active-chats").replaceChildren(...(chats.length === 0 ? [emptyRow("No Claude chats on this PC yet.")]
    : chats.map((c) => el("div", "row", dot(Date.now() - c.when < 3600000 ? "good" : ""),
      el("span", "name", c.title), el("span", "sub", ago(c.when))))));
}

// --- Pair your Device ---------------------------------------------------------

let codeShown = false;
let qrKey = null;

function drawAccount() {
  const email = state.account_email || "";
  $("account-out").hidden = email !== "";
  $("account-in").hidden = email === "";
  $("account-heading").textContent = "Signed in as " + email;
}

async function accountSignIn() {
  const email = $("account-email").value.trim();
  const password = $("account-password").value;
  const status = $("account-status");
  if (!email || !password) {
    status.textContent = "Your email and password, as you set them in Orvel.";
    return;
  }
  status.textContent = "Signing in…";
  try {
    const who = await invoke("account_sign_in", { email, password });
    $("account-password").value = "";
    status.textContent = "";
    toast("Signed in as " + who + " — your devices can find this PC now");
    reload();
  } catch (err) {
    status.textContent = failureText(err);
  }
}

async function accountSignOut() {
  try {
    await invoke("account_sign_out");
  } catch {
    // Signing out goes on locally whatever the account service said.
  }
  toast("This PC is signed out of your Orvel account");
  reload();
}

function drawPairingSquare() {
  const key = state.pc_id + ":" + state.access_code;
  if (key === qrKey) return;
  qrKey = key;
  invoke("pair_qr").then((svg) => putSvg($("qr"), svg), () => {});
}

function drawCode() {
  const pc = state ? state.pc_id || "" : "";
  const access = state ? state.access_code || "" : "";
  let text = "";
  if (pc && access) text = pc + "." + (codeShown ? access : "•".repeat(Math.max(8, [...access].length)));
  $("code").textContent = text;
  $("code-show").textContent = codeShown ? "Hide" : "Show";
}

function copyCode() {
  if (!state || !state.pc_id || !state.access_code) return;
  putOnClipboard(state.pc_id + "." + state.access_code, "Copied — type or paste this one code in Orvel");
}

async function newCode() {
  if (!(await ask("Make a new access code? Phones using the old one will need the new code.", "New code"))) return;
  try {
    await invoke("new_access_code");
  } catch (err) {
    toast(failureText(err));
  }
}

async function sendEmail() {
  const to = $("email").value.trim();
  const status = $("email-status");
  if (!to) {
    status.textContent = "Type an email address first.";
    return;
  }
  const b = $("email-send");
  b.disabled = true;
  status.textContent = "Sending…";
  try {
    await invoke("email_setup", { to });
    status.textContent = "Sent to " + to + ".";
  } catch (err) {
    status.textContent = failureText(err);
  }
  b.disabled = false;
}

function drawAddresses() {
  const addresses = Array.isArray(state.addresses) ? state.addresses : [];
  $("addresses").replaceChildren(...(addresses.length === 0 ? [emptyRow("This PC isn't on a network right now.")]
    : addresses.map((a) => el("div", "row address",
      el("div", "name", el("code", "", a.url), el("div", "sub", a.label)),
      button("Copy", "ghost", () => copy(a.url, "Address"))))));
}

// --- My AI ---------------------------------------------------------------------

const CONTROL_WORDS = {
  full: "Orvel can use its chats",
  send: "Installed here — Orvel can't drive it yet",
  none: "Installed here",
};

async function loadApps() {
  const apps = await list("ai_apps");
  $("apps").replaceChildren(...(apps.length === 0 ? [emptyRow("No AI apps found on this PC yet.")]
    : apps.map((a) => {
      const words = CONTROL_WORDS[a.control] || "";
      const row = el("div", "row", dot(a.running ? "good" : ""), el("span", "name", a.name),
        el("span", "sub", (a.running ? "Open now · " : "") + words));
      row.title = String(a.where_found || "");
      return row;
    })));
}

let chatgptBusy = false;
function drawChatgptButton() {
  if (chatgptBusy) return;
  const signedIn = state && state.chatgpt_email !== null && state.chatgpt_email !== undefined;
  const b = $("chatgpt-btn");
  b.textContent = signedIn ? "Sign out" : "Sign in with ChatGPT";
  b.classList.toggle("ghost", signedIn);
}

async function chatgptClick() {
  const b = $("chatgpt-btn");
  if (state && state.chatgpt_email !== null && state.chatgpt_email !== undefined) {
    try {
      await invoke("chatgpt_sign_out");
    } catch (err) {
      toast(failureText(err));
    }
    return;
  }
  chatgptBusy = true;
  b.classList.add("busy");
  b.disabled = true;
  b.textContent = "Finish in your browser…";
  try {
    const email = await invoke("chatgpt_sign_in");
    toast("Signed in" + (email ? " as " + email : ""));
  } catch (err) {
    toast(failureText(err));
  }
  chatgptBusy = false;
  b.classList.remove("busy");
  b.disabled = false;
  drawChatgptButton();
  reload();
}

let gdriveEmail = "";
let gdriveBusy = false;
async function loadGdrive() {
  let answer;
  try {
    answer = await invoke("gdrive_status");
  } catch {
    return;
  }
  if (!Array.isArray(answer)) return;
  const [stored, email] = answer;
  gdriveEmail = email ? String(email) : "";
  const b = $("gdrive-btn");
  if (!gdriveBusy) {
    b.textContent = gdriveEmail ? "Sign out" : "Connect Google Drive";
    b.classList.toggle("ghost", gdriveEmail !== "");
  }
  $("gdrive-status").textContent = gdriveEmail ? "Connected as " + gdriveEmail
    : stored ? "Not connected" : "Add a Google client id and secret to connect";
  $("gdrive-client").hidden = gdriveEmail !== "";
}

async function gdriveClick() {
  if (gdriveEmail) {
    try {
      await invoke("gdrive_sign_out");
    } catch (err) {
      toast(failureText(err));
    }
    loadGdrive();
    return;
  }
  const b = $("gdrive-btn");
  const id = $("gdrive-id").value.trim();
  const secret = $("gdrive-secret").value.trim();
  gdriveBusy = true;
  b.classList.add("busy");
  b.disabled = true;
  b.textContent = "Finish in your browser…";
  try {
    if (id || secret) await invoke("gdrive_save_client", { id, secret });
    const email = await invoke("gdrive_sign_in");
    toast("Google Drive connected" + (email ? " as " + email : ""));
  } catch (err) {
    toast(failureText(err));
  }
  gdriveBusy = false;
  b.classList.remove("busy");
  b.disabled = false;
  loadGdrive();
}

async function browseCliFolder() {
  try {
    const folder = await invoke("pick_folder");
    if (folder) {
      $("claude_cli_dir").value = folder;
      save();
    }
  } catch (err) {
    toast(failureText(err));
  }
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

function toggleKeyShown() {
  const field = $("openai_key");
  const plain = field.type === "password";
  field.type = plain ? "text" : "password";
  $("openai-key-show").textContent = plain ? "Hide" : "Show";
}

// --- Options ---------------------------------------------------------------------

async function switchCommand(id, command, okText) {
  const box = $(id);
  const on = box.checked;
  try {
    await invoke(command, { on });
    if (okText) toast(okText(on));
  } catch (err) {
    box.checked = !on;
    toast(failureText(err));
  }
}

async function openFolder(path, showFailure) {
  try {
    await invoke("open_folder", { path });
  } catch (err) {
    if (showFailure) toast(failureText(err));
  }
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

// --- My Devices ---------------------------------------------------------------------

async function loadDevices() {
  const devices = await list("my_devices");
  $("devices").replaceChildren(...(devices.length === 0
    ? [emptyRow("Nothing is linked to this PC yet. Your phone appears here once it scans the square.")]
    : devices.map((d) => {
      const unlink = button("Unlink", "ghost", async () => {
        unlink.disabled = true;
        unlink.textContent = "Unlinking…";
        try {
          await invoke("unlink_device", { id: d.id });
        } catch {
          // The list below shows what is really left.
        }
        loadDevices();
      });
      return el("div", "row", el("div", "name", el("div", "", d.name), el("div", "sub", "Last used " + ago(d.last_seen))),
        unlink);
    })));
}

// --- Other PCs ---------------------------------------------------------------------

const peers = { found: [], scanning: false, asked: new Set(), linked: [] };

function peersNote(text) {
  $("peers-note").textContent = text;
}

async function openPeers() {
  loadPeerLists();
  scanPeers();
}

function loadPeerLists() {
  loadPeerRequests();
  loadLinkedPcs();
}

async function loadPeerRequests() {
  const requests = await list("peer_requests");
  $("peer-requests").replaceChildren(...requests.map((r) => {
    const decline = button("Decline", "ghost", async () => {
      try {
        await invoke("peer_answer", { pc: r.pc, allow: false });
      } catch {
        // Declining has nothing to report.
      }
      loadPeerLists();
    });
    const allow = button("Allow", "", async () => {
      decline.disabled = true;
      allow.disabled = true;
      try {
        await invoke("peer_answer", { pc: r.pc, allow: true });
        peersNote("Linked with " + r.name + ".");
      } catch (err) {
        peersNote(failureText(err));
      }
      loadPeerLists();
    });
    // Who is asking: the name is whatever the other side typed, so its
    // address and PC id stand beside it.
    const who = [r.reach, r.pc].filter((part) => part).join(" · ");
    return el("div", "row request",
      el("div", "name", el("div", "", r.name), el("div", "sub", who),
        el("div", "sub", "Wants to link with this PC, to send files")),
      decline, allow);
  }));
}

async function loadLinkedPcs() {
  const linked = await list("linked_pcs");
  peers.linked = linked.map((pc) => String(pc.name));
  $("linked-pcs").replaceChildren(...(linked.length === 0 ? [emptyRow("No PCs linked yet. Link one from the list below.")]
    : linked.map((pc) => {
      const send = button("Send files", "", async () => sendTo(pc.name, await list("pick_files")));
      send.disabled = !pc.online;
      const remove = button("Remove", "ghost", async () => {
        if (!(await ask("Remove this PC?", "Remove", pc.name))) return;
        try {
          await invoke("forget_pc", { name: pc.name });
        } catch {
          // The reloaded list shows what is really left.
        }
        loadPeerLists();
      });
      const row = el("div", "row pc-row", el("div", "name", el("div", "", pc.name),
        el("div", "sub", pc.online ? "Online · drag files here" : "Offline")), send, remove);
      row.pcName = String(pc.name);
      return row;
    })));
  drawFoundPcs();
}

async function scanPeers() {
  peers.scanning = true;
  drawFoundPcs();
  const found = await list("peers_scan");
  peers.found = found;
  peers.asked = new Set();
  peers.scanning = false;
  drawFoundPcs();
}

function drawFoundPcs() {
  const box = $("found-pcs");
  if (peers.scanning) {
    box.replaceChildren(emptyRow("Looking on your network…"));
    return;
  }
  const offered = peers.found.filter((pc) => !peers.linked.includes(String(pc.name)));
  box.replaceChildren(...(offered.length === 0 ? [emptyRow("No other PC with Orvel Desktop found on this network.")]
    : offered.map((pc) => {
      const asked = peers.asked.has(pc);
      const link = button("Link", "", async () => {
        link.disabled = true;
        try {
          await invoke("peer_link", { reach: pc.reach, pc: pc.pc });
          peers.asked.add(pc);
          peersNote("Asked " + pc.name + ". Click Allow on that PC.");
        } catch (err) {
          link.disabled = false;
          peersNote(failureText(err));
        }
        drawFoundPcs();
      });
      link.disabled = asked;
      return el("div", "row", el("div", "name", el("div", "", pc.name),
        el("div", "sub", asked ? "Waiting for it to allow…" : pc.reach)), link);
    })));
}

async function sendTo(name, paths) {
  if (!Array.isArray(paths) || paths.length === 0) return;
  peersNote("Sending to " + name + "…");
  try {
    const lines = await invoke("send_files", { name, paths });
    peersNote((Array.isArray(lines) ? lines : [lines]).map(String).join("\n"));
  } catch (err) {
    peersNote(failureText(err));
  }
}

function onPeerProgress(event) {
  const p = (event && event.payload) || {};
  peersNote(p.file + ": " + sized(p.sent) + " / " + sized(p.size) + (p.sent >= p.size ? " ✓" : ""));
}

// The shell gives the drop point in physical pixels of the web view.
function dropTarget(position) {
  const ratio = window.devicePixelRatio || 1;
  const x = Number(position && position.x) / ratio;
  const y = Number(position && position.y) / ratio;
  const rows = [...document.querySelectorAll("#linked-pcs .pc-row")];
  const hit = Number.isFinite(x) && Number.isFinite(y) ? document.elementFromPoint(x, y) : null;
  const row = hit ? hit.closest(".pc-row") : null;
  if (row && rows.includes(row)) return row.pcName;
  return rows.length === 1 ? rows[0].pcName : null;
}

function onFileDrop(event) {
  if (currentPage !== "peers") return;
  const payload = (event && event.payload) || {};
  const paths = Array.isArray(payload.paths) ? payload.paths : [];
  const target = dropTarget(payload.position);
  if (target === null) {
    peersNote(document.querySelector("#linked-pcs .pc-row") ? "Drop the files onto the PC to send them to."
      : "Link a PC first.");
    return;
  }
  sendTo(target, paths);
}

// --- Pictures ---------------------------------------------------------------------

let pictureLoader = null;

async function loadPictures() {
  const pictures = await list("list_pictures");
  if (pictureLoader) pictureLoader.disconnect();
  // Each picture is fetched when its tile scrolls into view, so a big folder
  // costs nothing until it is looked at.
  pictureLoader = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      pictureLoader.unobserve(entry.target);
      fillTile(entry.target);
    }
  });
  const tiles = pictures.map((p) => {
    const img = el("img");
    img.alt = String(p.name);
    const tile = el("div", "tile", img, el("div", "sub", new Date(p.when).toLocaleString()));
    tile.title = String(p.name);
    tile.pictureName = String(p.name);
    tile.addEventListener("click", () => {
      if (img.src) openViewer(img.src);
    });
    return tile;
  });
  $("pictures").replaceChildren(...tiles);
  for (const tile of tiles) pictureLoader.observe(tile);
}

async function fillTile(tile) {
  try {
    const url = String(await invoke("picture_data", { name: tile.pictureName }));
    if (url.startsWith("data:image/")) tile.querySelector("img").src = url;
  } catch {
    // The tile keeps its name as its text.
  }
}

function openViewer(src) {
  $("viewer-img").src = src;
  $("viewer").hidden = false;
}

function closeViewer() {
  $("viewer").hidden = true;
  $("viewer-img").removeAttribute("src");
}

// --- This PC's models ------------------------------------------------------------------

const MODEL_GROUPS = [["ChatGPT", "chatgpt"], ["OpenAI API", "openai"], ["Ollama", "ollama"]];

function drawModels() {
  const models = Array.isArray(state.models) ? state.models : [];
  const groups = [];
  for (const [title, backend] of MODEL_GROUPS) {
    const inGroup = models.filter((m) => m.backend === backend);
    if (inGroup.length === 0) continue;
    const on = inGroup.filter((m) => m.enabled).length;
    const grid = el("div", "model-grid", ...inGroup.map((m) => {
      const box = el("input");
      box.type = "checkbox";
      box.checked = !!m.enabled;
      box.addEventListener("change", () => {
        invoke("set_model_enabled", { id: m.id, enabled: box.checked }).catch((err) => toast(failureText(err)));
      });
      const label = el("label", "", box, el("code", "", m.id));
      label.title = String(m.id);
      return label;
    }));
    groups.push(el("div", "models-group", el("h2", "", title + " · " + on + " of " + inGroup.length + " on"), grid));
  }
  $("models").replaceChildren(...(models.length === 0
    ? [emptyRow("No models yet. Sign in to ChatGPT, add an OpenAI key, or start Ollama.")] : groups));
}

async function refreshModels() {
  const b = $("models-refresh");
  b.disabled = true;
  b.textContent = "Refreshing…";
  try {
    await invoke("refresh_models");
  } catch {
    // The list shows what the core has either way.
  }
  b.textContent = "Refresh";
  b.disabled = false;
}

// --- Two-step verification ------------------------------------------------------------

let twofaOpen = false;

function drawSecurity() {
  const on = !!state.require_2fa;
  if (on) closeTwofaBox();
  $("require_2fa").checked = on || twofaOpen;
  $("twofa-phones").hidden = !on;
  const devices = Array.isArray(state.devices) ? state.devices : [];
  $("verified").replaceChildren(...(devices.length === 0 ? [emptyRow("No phones verified yet.")]
    : devices.map((d) => el("div", "row", el("div", "name", el("code", "", d.name),
      el("div", "sub", "Last used " + new Date(d.last_used).toLocaleString())),
      button("Remove", "ghost", () => invoke("remove_device", { id: d.id }).catch((err) => toast(failureText(err))))))));
}

function closeTwofaBox() {
  twofaOpen = false;
  $("twofa-box").hidden = true;
}

async function twofaSwitched() {
  const box = $("require_2fa");
  if (box.checked) {
    try {
      const setup = await invoke("twofa_setup");
      putSvg($("twofa-qr"), setup.qr_svg);
      $("twofa-secret").textContent = setup.secret;
      twofaOpen = true;
      $("twofa-box").hidden = false;
      const code = $("twofa-code");
      code.value = "";
      code.focus();
    } catch (err) {
      box.checked = false;
      toast(failureText(err));
    }
    return;
  }
  if (twofaOpen) {
    closeTwofaBox();
    return;
  }
  const off = await ask("Turn off two-step verification? Any phone with the PC ID and access code will be able to use this PC.",
    "Turn off");
  if (!off) {
    box.checked = true;
    return;
  }
  try {
    await invoke("twofa_disable");
  } catch (err) {
    toast(failureText(err));
  }
}

async function twofaConfirm() {
  try {
    await invoke("twofa_enable", { code: $("twofa-code").value });
    closeTwofaBox();
    toast("Two-step verification is on");
  } catch (err) {
    toast(failureText(err));
  }
}

function twofaCancel() {
  closeTwofaBox();
  $("require_2fa").checked = false;
}

// --- Activity ---------------------------------------------------------------------

const LOG_SIGNS = { in: "↓", out: "↑", err: "!", info: "·" };
const LOG_KEEP = 300;

function addLog(entry) {
  const log = $("log");
  const empty = log.querySelector(".log-empty");
  if (empty) empty.remove();
  const kind = entry && Object.hasOwn(LOG_SIGNS, entry.kind) ? entry.kind : "info";
  log.append(el("div", "log-row " + kind, el("span", "time", entry.time), el("span", "sign", LOG_SIGNS[kind]),
    el("span", "text", entry.text)));
  while (log.children.length > LOG_KEEP) log.firstElementChild.remove();
}

async function clearLogs() {
  try {
    await invoke("clear_logs");
  } catch (err) {
    toast(failureText(err));
    return;
  }
  $("log").replaceChildren(el("div", "log-empty", "Chats from your phone will show up here."));
}

async function loadLogs() {
  for (const entry of await list("get_logs")) addLog(entry);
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

  on("account-sign-in", "click", accountSignIn);
  on("account-sign-out", "click", accountSignOut);
  on("code-copy", "click", copyCode);
  on("code-show", "click", () => {
    codeShown = !codeShown;
    drawCode();
  });
  on("code-new", "click", newCode);
  on("email-send", "click", sendEmail);
  on("email", "keydown", (e) => {
    if (e.key === "Enter") sendEmail();
  });

  on("reply-dir-open", "click", () => openFolder($("claude_reply_dir").value, false));
  on("cli-dir-browse", "click", browseCliFolder);
  on("gdrive-btn", "click", gdriveClick);
  on("chatgpt-btn", "click", chatgptClick);
  on("openai-key-show", "click", toggleKeyShown);
  on("ollama-install", "click", () => answerOnLine("ollama-install", "ollama-status", "Downloading Ollama…", "install_ollama"));

  on("keep_running", "change", () => switchCommand("keep_running", "set_keep_running",
    (v) => (v ? "Orvel will keep itself running" : "Orvel will stay off when closed")));
  on("autostart", "change", () => switchCommand("autostart", "set_autostart", null));
  on("chats-dir-open", "click", () => openFolder(state ? state.chats_dir || "" : "", true));
  on("test-connection", "click", () => answerOnLine("test-connection", "test-result", "Checking…", "test_connection"));

  on("devices-refresh", "click", loadDevices);
  on("inbox-open", "click", async () => {
    try {
      await openFolder(await invoke("inbox_folder"), false);
    } catch {
      // Nothing to open.
    }
  });
  on("peers-scan", "click", scanPeers);
  on("pictures-open", "click", () => openFolder(state ? state.claude_reply_dir || "" : "", true));
  on("viewer", "click", closeViewer);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !$("viewer").hidden) closeViewer();
  });
  on("models-refresh", "click", refreshModels);
  on("require_2fa", "change", twofaSwitched);
  on("twofa-confirm", "click", twofaConfirm);
  on("twofa-code", "keydown", (e) => {
    if (e.key === "Enter") twofaConfirm();
  });
  on("twofa-cancel", "click", twofaCancel);
  on("logs-clear", "click", clearLogs);

  listen("state-changed", onStateChanged);
  listen("log", (event) => addLog(event.payload));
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
