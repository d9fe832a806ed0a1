"use strict";
// My Chats: the window's chat view. It lists three kinds of chat side by side
// (Claude Code chats on this PC, Claude Desktop chats, the phone's synced
// chats) and carries them on from here. Loaded after chats-agents.js (the
// rules of synced chats) and before main.js, whose shared helpers ($, el,
// invoke, toast, ago, state…) it uses only once the page has started. Every
// text from a chat is set as text, never parsed as markup.

const CHAT_KINDS_ALWAYS = [
  ["gpt", "My GPT chats"],
  ["claude-cli", "My Claude CLI chats"],
  ["claude-desktop", "My Claude Desktop chats"],
  ["deepseek", "My DeepSeek chats"],
];
const CHAT_KINDS_WHEN_PRESENT = [
  ["mixed", "My Mixed chats"],
  ["gemini", "My Gemini chats"],
  ["grok", "My Grok chats"],
  ["claude", "My Claude API chats"],
  ["other", "My other chats"],
];

const CLI_POLL_MS = 4000;
const SYNCED_POLL_MS = 8000;
const APPROVALS_POLL_MS = 2000;
const MAX_PASTED_AT_ONCE = 4;
const LIST_MIN_PX = 180;
const FEED_MIN_PX = 260;

const chatView = {
  kind: null, // the chosen list kind; null for all chats
  starting: false, // a new chat is being started
  pcId: null, // the open Claude Code chat
  desktopId: null, // the open Claude Desktop chat
  myId: null, // the open synced chat…
  my: null, // …and the page's copy of it
  agents: [],
  turns: [],
  pasted: [], // {url, base64}
  approvals: [],
  sending: false,
  picture: "", // the file chosen for the next Claude Code message
  poll: null,
  approvalsPoll: null,
  lists: { cli: [], my: [], desktop: [] },
  listLoads: 0,
  kindLoads: 0,
  presentKinds: [],
  historyAsked: 0, // Claude Code history loads asked for…
  historyShown: 0, // …and the newest one drawn
  kept: { claude: "", model: "" }, // picker choices kept across redraws
  placeholder: "",
};

function kindLabel(kind) {
  const entry = [...CHAT_KINDS_ALWAYS, ...CHAT_KINDS_WHEN_PRESENT].find(([k]) => k === kind);
  return entry ? entry[1] : "";
}

// "My GPT chats" heads its list as "GPT chats" and is offered in the picker as "GPT".
function kindTitle(kind) {
  return capitalised(kindLabel(kind).replace(/^My /, ""));
}

function kindShortName(kind) {
  return kindLabel(kind).replace(/^My /, "").replace(/ chats$/, "");
}

function listedKinds() {
  return [...CHAT_KINDS_ALWAYS, ...CHAT_KINDS_WHEN_PRESENT.filter(([k]) => chatView.presentKinds.includes(k))];
}

// This PC's agents as picker entries, grouped; Claude Desktop is never offered.
function fillAgents(select, prefixes) {
  const usable = enabledModels().filter((id) => !prefixes || prefixes.some((p) => id.startsWith(p)));
  let any = false;
  for (const [prefix, title] of AGENT_KINDS) {
    const inGroup = usable.filter((id) => id.startsWith(prefix));
    if (inGroup.length === 0) continue;
    any = true;
    const group = el("optgroup");
    group.label = title;
    for (const id of inGroup) group.append(option(agentLabel(id), id));
    select.append(group);
  }
  if (!any) select.append(option("Nothing connected yet", ""));
}

function option(text, value) {
  const o = el("option", "", text);
  o.value = value;
  return o;
}

function storedFolder(id) {
  try {
    return localStorage.getItem("folder:" + id);
  } catch {
    return null;
  }
}

// --- the sub-menu and the list ------------------------------------------------

async function chatListOf(command) {
  try {
    const answer = await invoke(command);
    return answer && Array.isArray(answer.chats) ? answer.chats : [];
  } catch {
    return [];
  }
}

async function drawChatKinds() {
  const asked = ++chatView.kindLoads;
  const chats = await chatListOf("my_chats");
  if (asked !== chatView.kindLoads) return;
  chatView.presentKinds = [...new Set(chats.map((c) => c && c.kind))];
  $("chat-menu").replaceChildren(...listedKinds().map(([kind, label]) => {
    const b = button(label, "chat-kind" + (chatView.kind === kind ? " active" : ""), () => chooseKind(kind, false));
    b.dataset.kind = kind;
    return b;
  }));
}

function leaveOpenChat() {
  stopChatPoll();
  chatView.pcId = null;
  chatView.desktopId = null;
  chatView.myId = null;
  chatView.my = null;
  chatView.agents = [];
  chatView.turns = [];
}

function chooseKind(kind, fromPicker) {
  leaveOpenChat();
  chatView.kind = kind || null;
  chatView.starting = false;
  showComposer();
  $("chat-agents").hidden = true;
  $("chat-folder").hidden = true;
  show("chat");
  for (const entry of document.querySelectorAll("#menu [data-page]")) entry.classList.remove("active");
  setChatTitle(chatView.kind ? kindTitle(chatView.kind) : "My Chats");
  composerForKind();
  drawChatKinds();
  if (!fromPicker) drawChatPicker();
  drawChat();
  loadChatList();
}

// Claude Desktop chats are read here, never typed into.
function composerForKind() {
  const closed = chatView.kind === "claude-desktop";
  const box = $("chat-text");
  for (const id of ["chat-pick", "chat-send", "chat-text"]) $(id).disabled = closed;
  if (closed) {
    box.value = "";
    fitComposer();
    box.placeholder = "You cannot type to Claude Desktop via Orvel Desktop. Use Claude Desktop directly on your PC.";
    clearNote();
  } else {
    box.placeholder = chatView.placeholder;
  }
}

async function loadChatList() {
  const asked = ++chatView.listLoads;
  const kind = chatView.kind;
  const none = async () => [];
  const wantsCli = kind === null || kind === "claude-cli";
  const [cli, my, desktop] = await Promise.all([
    wantsCli ? chatListOf("cli_chats") : none(),
    kind === "claude-desktop" ? none() : chatListOf("my_chats"),
    kind === "claude-desktop" ? chatListOf("claude_desktop_chats") : none(),
  ]);
  // A list asked for before the last choice of kind is not drawn.
  if (asked !== chatView.listLoads) return;
  chatView.lists = { cli, my, desktop };
  drawChatList();
}

function chatRow(title, time, open, onOpen) {
  const head = el("div", "chat-row-title", title);
  // A title reads in its own direction whatever the window's language, so
  // that a cut one keeps its start.
  head.dir = "auto";
  const row = el("button", "chat-row" + (open ? " open" : ""), head, el("div", "chat-row-time", el("span", "", time)));
  // Titles and folders too long for the row are cut; hovering shows them whole.
  row.title = title + "\n" + time;
  row.addEventListener("click", onOpen);
  return row;
}

function cliRows() {
  return chatView.lists.cli.map((c) => {
    const folder = lastPathPart(c.folder);
    return chatRow(String(c.title || ""), (folder ? folder + " · " : "") + ago(c.lastActivity), c.id === chatView.pcId,
      () => openPcChat(c.id, c.title));
  });
}

function myRows(chats) {
  return chats.map((c) => chatRow(String(c.title || "Chat"), ago(c.updatedAt), c.id === chatView.myId,
    () => openMyChat(c.id, c.title)));
}

function drawChatList() {
  const kind = chatView.kind;
  const heading = (text) => el("div", "chat-list-head", text);
  const newChatRow = () => chatRow("New chat", "", chatView.pcId === null && chatView.myId === null, newChat);
  let rows;
  if (kind === null) {
    const cli = cliRows();
    const my = myRows(chatView.lists.my);
    rows = [newChatRow(), heading("Claude Code chats on this PC"),
      ...(cli.length ? cli : [emptyRow("No Claude Code chats yet. Run claude in a folder and it turns up here.")]),
      heading("Your Orvel chats (phone and tablet)"),
      ...(my.length ? my : [emptyRow("None yet. Orvel on your phone sends them here when “Same chats on all my devices” is on.")])];
  } else if (kind === "claude-desktop") {
    const desktop = chatView.lists.desktop.map((c) => chatRow(String(c.title || ""), ago(c.when),
      c.id === chatView.desktopId, () => openDesktopChat(c.id, c.title)));
    rows = desktop.length ? desktop : [emptyRow("No Claude Desktop chats on this PC.")];
  } else {
    const cli = kind === "claude-cli" ? cliRows() : [];
    const my = myRows(chatView.lists.my.filter((c) => c && c.kind === kind));
    rows = [newChatRow(), ...cli, ...my];
    if (cli.length === 0 && my.length === 0) rows.push(emptyRow("No chats here yet."));
  }
  $("chat-list").replaceChildren(...rows);
}

// --- entering the page and opening chats ---------------------------------------

// A title too long for the row is cut; the whole of it shows on hover.
function setChatTitle(text) {
  $("chat-title").textContent = text;
  $("chat-title").title = text;
}

function stopChatPoll() {
  clearInterval(chatView.poll);
  chatView.poll = null;
}

function clearNote() {
  chatView.picture = "";
  const note = $("chat-note");
  note.textContent = "";
  note.hidden = true;
}

function showComposer() {
  $("chat-composer").hidden = false;
  clearNote();
}

// From the side menu: the list of all chats; a chat that was open stays
// open, and its polling (stopped when another page was chosen) starts again.
function enterChats() {
  chatView.kind = null;
  chatView.starting = false;
  setChatTitle("My Chats");
  composerForKind();
  drawChatKinds();
  drawChatPicker();
  loadChatList();
  invoke("refresh_models").catch(() => {});
  if (chatView.pcId !== null && chatView.poll === null) {
    loadOpenChat();
    chatView.poll = setInterval(loadOpenChat, CLI_POLL_MS);
  } else if (chatView.my !== null && chatView.poll === null) {
    chatView.poll = setInterval(pollMyChat, SYNCED_POLL_MS);
  }
}

// Leaves what was open for what `open` names ({starting}, {pcId}, {desktopId}
// or {myId}) and draws the frame of the new mode with no turns yet.
function switchChat(open, title, withComposer) {
  leaveOpenChat();
  chatView.starting = false;
  Object.assign(chatView, open);
  $("chat-agents").hidden = true;
  $("chat-folder").hidden = true;
  if (withComposer) showComposer();
  setChatTitle(title);
  drawChatPicker();
  drawChat();
  drawChatList();
}

function newChat() {
  switchChat({ starting: true }, "My Chats", true);
}

function openPcChat(id, title) {
  switchChat({ pcId: id }, title || "Chats", true);
  loadOpenChat();
  chatView.poll = setInterval(loadOpenChat, CLI_POLL_MS);
}

// Polls can overlap on a slow PC: an answer older than the one drawn is dropped.
async function loadOpenChat() {
  const id = chatView.pcId;
  if (id === null) return;
  const asked = ++chatView.historyAsked;
  let answer;
  try {
    answer = await invoke("cli_chat_history", { id, after: 0 });
  } catch {
    return;
  }
  if (chatView.pcId !== id || asked < chatView.historyShown) return;
  if (!answer || !Array.isArray(answer.messages)) return;
  chatView.historyShown = asked;
  chatView.turns = answer.messages.filter((m) => m && m.role !== "step" && m.role !== "thinking").map((m) =>
    m.role === "user" ? { role: "user", text: String(m.text || ""), said: "You", pics: [] }
      : { role: "assistant", text: String(m.text || ""), said: "Claude", pics: [] });
  drawChat();
}

async function openDesktopChat(id, title) {
  switchChat({ desktopId: id }, String(title || ""), false);
  let answer;
  try {
    answer = await invoke("claude_desktop_history", { id });
  } catch (err) {
    toast(failureText(err));
    return;
  }
  if (chatView.desktopId !== id) return;
  const messages = answer && Array.isArray(answer.messages) ? answer.messages : [];
  chatView.turns = messages.filter((m) => m && (m.role === "user" || m.role === "assistant")).map((m) => ({
    role: m.role, text: String(m.text || ""), said: m.role === "user" ? "You" : "Claude", pics: [],
  }));
  drawChat();
}

async function openMyChat(id, title) {
  switchChat({ myId: id }, title || "Chat", false);
  let chat;
  try {
    chat = await invoke("my_chat", { id });
  } catch {
    return;
  }
  if (chatView.myId !== id || !chat || typeof chat !== "object") return;
  chatView.my = chat;
  chatView.agents = agentsOf(chat);
  chatView.turns = turnsOf(chat);
  showComposer();
  drawChatPicker();
  drawAgentsBar();
  drawChat();
  chatView.poll = setInterval(pollMyChat, SYNCED_POLL_MS);
}

async function pollMyChat() {
  const id = chatView.myId;
  if (id === null || chatView.my === null || chatView.sending) return;
  let chat;
  try {
    chat = await invoke("my_chat", { id });
  } catch {
    return;
  }
  // Another chat may have been opened, or a send begun, while it was asked.
  if (chatView.myId !== id || chatView.sending || !chat || typeof chat !== "object") return;
  if (messagesOf(chat).length === messagesOf(chatView.my).length) return;
  chatView.my = chat;
  chatView.turns = turnsOf(chat);
  drawChat();
}

// --- the agents bar and the folder ------------------------------------------------

function drawAgentsBar() {
  const bar = $("chat-agents");
  const open = chatView.myId !== null && chatView.my !== null;
  bar.hidden = !open;
  $("chat-folder").hidden = !open;
  if (!open) return;
  bar.replaceChildren(...(chatView.agents.length === 0 ? [el("span", "hint", "Add an agent to answer here, from the list above.")]
    : chatView.agents.map((agent) => {
      const out = button("✕", "chat-chip-out", () => {
        chatView.agents = chatView.agents.filter((a) => a !== agent);
        drawAgentsBar();
      });
      out.title = "Take out of this chat";
      return el("span", "chat-chip", agentLabel(agent), out);
    })));
  const folder = storedFolder(chatView.myId);
  $("chat-folder").textContent = folder ? "Folder: " + lastPathPart(folder) : "Folder…";
}

async function pickChatFolder() {
  const id = chatView.myId;
  if (id === null) return;
  let folder;
  try {
    folder = await invoke("pick_folder");
  } catch (err) {
    toast(failureText(err));
    return;
  }
  if (!folder) return;
  try {
    localStorage.setItem("folder:" + id, String(folder));
  } catch {
    // The folder holds for this send only if it cannot be stored.
  }
  drawAgentsBar();
}

// --- the model picker ------------------------------------------------------------------

function pickerMode() {
  if (chatView.myId !== null && chatView.my !== null) return "agents";
  if (chatView.pcId !== null) return "claude";
  if (chatView.starting) return "model";
  return "kinds";
}

// Refilled with every state redraw: the models of this PC come from the state.
function drawChatPicker() {
  const select = $("chat-picker");
  const mode = pickerMode();
  select.replaceChildren();
  select.dataset.mode = mode;
  if (mode === "agents") {
    select.append(option("Add an agent…", ""));
    fillAgents(select, null);
    select.value = "";
  } else if (mode === "claude") {
    select.append(option("Claude's model…", ""),
      ...CLAUDE_MODELS.map((m) => option("Claude " + CLAUDE_VERSIONS[m], m)));
    select.value = CLAUDE_MODELS.includes(chatView.kept.claude) ? chatView.kept.claude : "";
  } else if (mode === "model") {
    fillAgents(select, Object.hasOwn(KIND_MODELS, chatView.kind) ? KIND_MODELS[chatView.kind] : null);
    const offered = [...select.options].map((o) => o.value);
    if (offered.includes(chatView.kept.model)) select.value = chatView.kept.model;
  } else {
    select.append(option("All my chats", "kind:"), ...listedKinds().map(([kind]) => option(kindShortName(kind), "kind:" + kind)));
    select.value = "kind:" + (chatView.kind || "");
  }
}

async function onPickerChange() {
  const select = $("chat-picker");
  const value = select.value;
  const mode = select.dataset.mode;
  if (mode === "agents") {
    if (value && !chatView.agents.includes(value)) chatView.agents.push(value);
    select.value = "";
    drawAgentsBar();
  } else if (mode === "claude") {
    chatView.kept.claude = value;
    const id = chatView.pcId;
    if (!value || id === null) return;
    try {
      await invoke("cli_say", { id, text: "/model " + value });
    } catch (err) {
      toast(failureText(err));
      return;
    }
    toast("Switched to " + value);
    setTimeout(() => {
      if (chatView.pcId === id) loadOpenChat();
    }, 1500);
  } else if (mode === "model") {
    chatView.kept.model = value;
  } else if (value.startsWith("kind:")) {
    chooseKind(value.slice("kind:".length), true);
  }
}

// --- sending ---------------------------------------------------------------------------

function sendFromComposer() {
  const box = $("chat-text");
  const text = box.value.trim();
  const synced = chatView.myId !== null;
  if (text === "" && !(synced && chatView.pasted.length > 0)) return;
  box.value = "";
  fitComposer();
  if (synced) {
    if (chatView.sending) {
      toast("Still answering the last one");
      box.value = text;
      fitComposer();
      return;
    }
    sendSynced(text);
  } else if (chatView.pcId !== null) {
    sendToPcChat(text);
  } else {
    askNewChat(text);
  }
}

// What is typed goes back into the box when it cannot go out.
function keepTyped(text) {
  const box = $("chat-text");
  if (box.value === "") {
    box.value = text;
    fitComposer();
  }
}

async function sendToPcChat(text) {
  const id = chatView.pcId;
  chatView.turns.push({ role: "user", text, said: "You", pics: [] });
  drawChat();
  let said = text;
  if (chatView.picture) said += "\n\nLook at this picture: " + chatView.picture;
  clearNote();
  try {
    await invoke("cli_say", { id, text: said });
  } catch (err) {
    if (chatView.pcId !== id) return;
    chatView.turns.push({ role: "assistant", text: failureText(err), said: "Couldn't send", pics: [] });
    drawChat();
    return;
  }
  setTimeout(() => {
    if (chatView.pcId === id) loadOpenChat();
  }, 2000);
}

// A chat with one of this PC's models, kept on this page only.
async function askNewChat(text) {
  if (!chatView.starting) {
    chatView.starting = true;
    drawChatPicker();
    drawChatList();
  }
  const model = $("chat-picker").value;
  if (!model) {
    toast("Connect something on the My AI page first.");
    keepTyped(text);
    return;
  }
  // A failed ask is no answer of the model's: it stays out of the history.
  const messages = chatView.turns.filter((t) => !t.waiting && !t.failed).map((t) => ({ role: t.role, content: t.text }));
  messages.push({ role: "user", content: text });
  const waiting = { role: "assistant", text: "…", said: model, pics: [], waiting: true };
  chatView.turns.push({ role: "user", text, said: "You", pics: [] }, waiting);
  drawChat();
  try {
    const answer = await invoke("desktop_ask", { model, messages });
    waiting.text = String((answer && answer.text) || "");
  } catch (err) {
    waiting.text = failureText(err);
    waiting.failed = true;
  }
  waiting.waiting = false;
  if (chatView.turns.includes(waiting)) drawChat();
}

// Writes the chat back and answers the merged chat, which becomes the page's
// copy while that chat is open; a failure keeps the copy for the next write.
async function saveSynced(chat) {
  chat.updatedAt = Date.now();
  let merged;
  try {
    merged = await invoke("my_chat_put", { chat });
  } catch (err) {
    toast(failureText(err));
    return chat;
  }
  if (!merged || typeof merged !== "object") return chat;
  if (chatView.myId === chat.id) chatView.my = merged;
  return merged;
}

// The chat's turns, and a turn still on its way.
function drawSyncedTurns(chat, extra) {
  if (chatView.myId !== chat.id) return;
  chatView.turns = [...turnsOf(chat), ...(extra ? [extra] : [])];
  drawChat();
}

function pollApprovals() {
  invoke("approvals_waiting").then((answer) => (answer && Array.isArray(answer.waiting) ? answer.waiting : []), () => [])
    .then((waiting) => {
      if (!chatView.sending || waiting.length === chatView.approvals.length) return;
      chatView.approvals = waiting;
      drawChat();
    });
}

// The person's message, then each agent in turn; every answer is stored and
// written back before the next agent is asked, so that it sees the earlier ones.
// An ask that failed is stored as an answer marked `error`, where it happened:
// the phone shows it too, and no later history or choice of agents counts it,
// as its text is this PC's problem, not something the agent said.
async function sendSynced(text) {
  let chat = chatView.my;
  if (chat === null || chatView.agents.length === 0) {
    toast("Add an agent to this chat first.");
    keepTyped(text);
    return;
  }
  chatView.sending = true;
  const agents = [...chatView.agents];
  const folder = storedFolder(chat.id);
  try {
    if (!Array.isArray(chat.messages)) chat.messages = [];
    const mine = blankMsg("user", text, "");
    addPictures(chat, mine, chatView.pasted.map((p) => p.base64));
    chatView.pasted = [];
    drawPasted();
    chat.messages.push(mine);
    drawSyncedTurns(chat, null);
    chat = await saveSynced(chat);
    chatView.approvalsPoll = setInterval(pollApprovals, APPROVALS_POLL_MS);
    for (const agent of agents) {
      drawSyncedTurns(chat, { role: "assistant", text: "…", said: agentLabel(agent), pics: [] });
      const answer = blankMsg("assistant", "", agent);
      try {
        const got = await invoke("desktop_ask", { model: agent, messages: historyFor(chat, agent, agents), folder });
        answer.text = String((got && got.text) || "");
        addPictures(chat, answer, (got && Array.isArray(got.images) ? got.images : []).filter((p) => typeof p === "string"));
      } catch (err) {
        answer.text = failureText(err);
        answer.error = true;
      }
      if (!Array.isArray(chat.messages)) chat.messages = [];
      chat.messages.push(answer);
      drawSyncedTurns(chat, null);
      chat = await saveSynced(chat);
    }
  } finally {
    clearInterval(chatView.approvalsPoll);
    chatView.approvalsPoll = null;
    chatView.approvals = [];
    chatView.sending = false;
    drawChat();
  }
}

// --- pictures ------------------------------------------------------------------------

function readAsDataUrl(file) {
  return new Promise((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(typeof reader.result === "string" ? reader.result : null);
    reader.onerror = () => resolve(null);
    reader.readAsDataURL(file);
  });
}

async function onComposerPaste(event) {
  const items = [...((event.clipboardData && event.clipboardData.items) || [])]
    .filter((item) => item.kind === "file" && item.type.startsWith("image/"));
  if (items.length === 0) return;
  event.preventDefault();
  const files = items.slice(0, MAX_PASTED_AT_ONCE).map((item) => item.getAsFile()).filter((f) => f);
  const urls = await Promise.all(files.map(readAsDataUrl));
  for (const url of urls) {
    if (!url || !url.startsWith("data:image/")) continue;
    chatView.pasted.push({ url, base64: url.slice(url.indexOf(",") + 1) });
  }
  drawPasted();
}

function drawPasted() {
  $("chat-pasted").replaceChildren(...chatView.pasted.map((p) => {
    const img = el("img");
    img.src = p.url;
    img.alt = "";
    const out = button("✕", "chat-chip-out", () => {
      chatView.pasted = chatView.pasted.filter((q) => q !== p);
      drawPasted();
    });
    out.title = "Don't send this one";
    return el("div", "chat-pasted-pic", img, out);
  }));
}

async function pickChatPicture() {
  let path;
  try {
    path = await invoke("pick_picture");
  } catch (err) {
    toast(failureText(err));
    return;
  }
  if (!path) return;
  chatView.picture = String(path);
  const note = $("chat-note");
  note.textContent = "Sending with: " + lastPathPart(chatView.picture) + "  (tap to remove)";
  note.hidden = false;
}

async function copyPicture(url) {
  try {
    const img = new Image();
    img.src = url;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    canvas.getContext("2d").drawImage(img, 0, 0);
    const blob = await new Promise((resolve, reject) =>
      canvas.toBlob((b) => (b ? resolve(b) : reject(new Error("the picture could not be drawn"))), "image/png"));
    await navigator.clipboard.write([new ClipboardItem({ "image/png": blob })]);
    toast("Picture copied");
  } catch (err) {
    toast("Couldn't copy it: " + failureText(err));
  }
}

// --- the feed ----------------------------------------------------------------------------

function turnBlock(turn) {
  const pics = turn.pics.map((url) => {
    const img = el("img");
    img.alt = "";
    if (url.startsWith("data:image/")) img.src = url;
    return el("div", "chat-pic", img, button("Copy", "ghost", () => copyPicture(url)));
  });
  const said = el("div", "chat-text", turn.text);
  said.dir = "auto";
  const body = [said, ...pics];
  if (turn.role === "user") return el("div", "chat-turn me", ...body);
  const kind = turn.failed ? "chat-turn answer failed" : "chat-turn answer";
  return el("div", kind, el("div", "chat-said", turn.said || "Answer"), ...body);
}

function approvalCard(approval) {
  const answer = (allow) => {
    chatView.approvals = chatView.approvals.filter((a) => a !== approval);
    drawChat();
    invoke("approvals_reply", { id: approval.id, allow }).catch(() => {});
  };
  const detail = approval.detail === undefined || approval.detail === null || approval.detail === ""
    ? null : el("pre", "chat-approval-detail", approval.detail);
  return el("div", "chat-approval", el("div", "chat-approval-head", "Claude wants to:"),
    el("div", "chat-approval-what", approval.what), detail,
    el("div", "row-form", button("Allow", "", () => answer(true)), button("Deny", "ghost", () => answer(false))));
}

function drawChat() {
  const feed = $("chat-feed");
  feed.replaceChildren(...chatView.turns.map(turnBlock), ...chatView.approvals.map(approvalCard));
  feed.scrollTop = feed.scrollHeight;
  drawJump();
}

function drawJump() {
  const feed = $("chat-feed");
  $("chat-jump").hidden = feed.scrollHeight - feed.scrollTop - feed.clientHeight <= 40;
}

async function saveChatText() {
  if (chatView.turns.length === 0) {
    toast("Nothing in this chat yet");
    return;
  }
  const name = $("chat-title").textContent.trim() || "Orvel chat";
  const lines = [name, new Date().toLocaleString(), ""];
  for (const turn of chatView.turns)
    lines.push((turn.role === "user" ? "You" : turn.said || "Answer") + ":", turn.text.trim(), "");
  try {
    const path = await invoke("save_text", { name, text: lines.join("\n") });
    if (path) toast("Saved to " + path);
  } catch (err) {
    toast(failureText(err));
  }
}

// --- the composer and the list width -------------------------------------------------------

// The height an empty box needs to show its placeholder whole: a box's own
// height counts only what is typed, so a copy of the placeholder, wrapped as
// the box wraps, is measured off screen.
function placeholderHeight(box) {
  if (box.value !== "" || !box.placeholder || box.clientWidth === 0) return 0;
  const looks = getComputedStyle(box);
  const copy = el("div", "", box.placeholder);
  copy.setAttribute("data-no-translate", "");
  for (const name of ["font", "letter-spacing", "line-height", "padding", "border", "box-sizing"])
    copy.style.setProperty(name, looks.getPropertyValue(name));
  Object.assign(copy.style, {
    position: "absolute", visibility: "hidden", top: "0", left: "-10000px", width: box.offsetWidth + "px",
    whiteSpace: "pre-wrap", overflowWrap: "break-word",
  });
  document.body.append(copy);
  // Without its border, as the box's own scrollHeight counts.
  const height = copy.clientHeight;
  copy.remove();
  return height;
}

function fitComposer() {
  const box = $("chat-text");
  box.style.height = "auto";
  box.style.height = Math.min(Math.max(box.scrollHeight, placeholderHeight(box)), 160) + "px";
}

function applyStoredListWidth() {
  let stored = null;
  try {
    stored = localStorage.getItem("chat-list-width");
  } catch {
    return;
  }
  const width = Number(stored);
  if (stored !== null && stored !== "" && Number.isFinite(width) && width >= LIST_MIN_PX)
    $("chat-list").style.width = width + "px";
}

function listWidthFor(startWidth, moved, splitWidth) {
  return Math.round(Math.min(Math.max(startWidth + moved, LIST_MIN_PX), splitWidth - FEED_MIN_PX));
}

function attachListHandle() {
  const handle = $("chat-handle");
  const list = $("chat-list");
  let drag = null;
  handle.addEventListener("pointerdown", (e) => {
    drag = { x: e.clientX, width: list.getBoundingClientRect().width };
    handle.setPointerCapture(e.pointerId);
    e.preventDefault();
  });
  handle.addEventListener("pointermove", (e) => {
    if (!drag) return;
    const split = $("chat-split").getBoundingClientRect().width;
    list.style.width = listWidthFor(drag.width, e.clientX - drag.x, split) + "px";
  });
  const end = () => {
    if (!drag) return;
    drag = null;
    try {
      localStorage.setItem("chat-list-width", String(Math.round(list.getBoundingClientRect().width)));
    } catch {
      // The width holds until the window closes.
    }
  };
  handle.addEventListener("pointerup", end);
  handle.addEventListener("pointercancel", end);
}

// Called once at the end of main.js's start-up, when its helpers exist.
function startChats() {
  chatView.placeholder = $("chat-text").placeholder;
  applyStoredListWidth();
  attachListHandle();
  const on = (id, event, handler) => $(id).addEventListener(event, handler);
  on("chat-picker", "change", onPickerChange);
  on("chat-folder", "click", pickChatFolder);
  on("chat-save", "click", saveChatText);
  on("chat-pick", "click", pickChatPicture);
  on("chat-send", "click", sendFromComposer);
  on("chat-note", "click", clearNote);
  on("chat-jump", "click", () => {
    const feed = $("chat-feed");
    feed.scrollTo({ top: feed.scrollHeight, behavior: "smooth" });
  });
  on("chat-feed", "scroll", drawJump);
  on("chat-text", "input", fitComposer);
  // The placeholder changes with the chat kind and with the language (the
  // language layer swaps it in place), and wraps anew with the width.
  new MutationObserver(fitComposer).observe($("chat-text"), { attributes: true, attributeFilter: ["placeholder"] });
  window.addEventListener("resize", fitComposer);
  on("chat-text", "paste", onComposerPaste);
  on("chat-text", "keydown", (e) => {
    if (e.key !== "Enter" || e.shiftKey || e.isComposing) return;
    e.preventDefault();
    sendFromComposer();
  });
  drawChatPicker();
  if (currentPage === "chat") enterChats();
  else drawChatKinds();
}
