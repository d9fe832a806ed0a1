"use strict";
// Connected: how each AI source and backend stands, and the chats that were
// active lately.
// Loaded before main.js, whose shared helpers ($, el, invoke, toast, state…)
// it uses only once the page has started.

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
    const said = el("span", "sub", label);
    // A status the program composed, translated with its value kept.
    said.dataset.composed = "";
    return el("div", "row", dot(sourceDot(on, status)), el("span", "name", name), said);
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
