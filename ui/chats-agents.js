"use strict";
// The rules behind My Chats: labels of this PC's models, which of them answer
// a phone's synced chat, the messages the page adds to it and what each agent
// is shown of it. Nothing here draws; chats.js draws the page.

const CLAUDE_MODELS = ["opus", "sonnet", "haiku", "fable"];
const CLAUDE_VERSIONS = { fable: "Fable 5.1", opus: "Opus 5.5", sonnet: "Sonnet 5", haiku: "Haiku 4.5" };
const KIND_MODELS = { gpt: ["chatgpt/", "openai/"], "claude-cli": ["claude-cli/"], ollama: ["ollama/"] };
const AGENT_KINDS = [
  ["claude-cli/", "Claude (your subscription, on this PC)"],
  ["chatgpt/", "GPT (your ChatGPT subscription)"],
  ["openai/", "OpenAI API"],
  ["ollama/", "Ollama (on this PC)"],
];
const MAX_AGENTS = 4;
const JPEG_HEAD = "data:image/jpeg;base64,";

// --- names and labels --------------------------------------------------------

function capitalised(text) {
  return text ? text[0].toUpperCase() + text.slice(1) : text;
}

function lastPathPart(path) {
  const parts = String(path || "").split(/[\\/]/).filter((part) => part !== "");
  return parts.length ? parts[parts.length - 1] : "";
}

function gptName(name) {
  const pieces = name.split("-");
  if (pieces.length < 2 || pieces[0].toLowerCase() !== "gpt") return name;
  return "GPT-" + pieces[1] + pieces.slice(2).map((piece) => " " + capitalised(piece)).join("");
}

function agentLabel(model) {
  const id = String(model || "");
  if (id.startsWith("claude-cli/")) {
    const name = id.slice("claude-cli/".length);
    return "Claude " + (Object.hasOwn(CLAUDE_VERSIONS, name) ? CLAUDE_VERSIONS[name] : capitalised(name));
  }
  if (id.startsWith("claude-desktop")) return "Claude";
  for (const prefix of ["chatgpt/", "openai/"])
    if (id.startsWith(prefix)) return gptName(id.slice(prefix.length));
  if (id.startsWith("ollama/")) return id.slice("ollama/".length).replace(/:latest$/, "");
  return id;
}

// --- models of this PC -------------------------------------------------------

function enabledModels() {
  const models = state && Array.isArray(state.models) ? state.models : [];
  return models.filter((m) => m && m.enabled).map((m) => String(m.id));
}

// The model of this PC that answers for a model named in a phone chat, or null.
function onThisPc(model) {
  if (typeof model !== "string" || model === "") return null;
  if (model.startsWith("claude-cli/")) return model;
  const enabled = enabledModels();
  if (enabled.includes(model)) return model;
  if (enabled.includes("chatgpt/" + model)) return "chatgpt/" + model;
  return null;
}

// --- synced chats: messages, turns, agents and histories ---------------------

function blankMsg(role, text, model) {
  return {
    id: "d" + Date.now() + Math.random().toString(36).slice(2, 6),
    role,
    text,
    time: Date.now(),
    model: model || "",
    error: false,
    images: [],
    searched: false,
    notice: false,
    step: false,
    details: [],
    sizes: [],
    sources: [],
  };
}

const messagesOf = (chat) => (chat && Array.isArray(chat.messages) ? chat.messages : []);
const isTalk = (m) => m && (m.role === "user" || m.role === "assistant") && !m.step;

// A picture name is the message's id, "_", its index and ".img"; the bytes
// go into the chat's imageData under that name.
function addPictures(chat, msg, base64s) {
  if (!chat.imageData || typeof chat.imageData !== "object") chat.imageData = {};
  for (const base64 of base64s) {
    const name = msg.id + "_" + msg.images.length + ".img";
    chat.imageData[name] = base64;
    msg.images.push(name);
  }
}

function picturesOf(chat, msg) {
  const data = chat && chat.imageData && typeof chat.imageData === "object" ? chat.imageData : {};
  const names = Array.isArray(msg.images) ? msg.images : [];
  return names.filter((n) => typeof data[n] === "string").map((n) => JPEG_HEAD + data[n]);
}

function turnsOf(chat) {
  return messagesOf(chat).filter(isTalk).map((m) => ({
    role: m.role,
    text: String(m.text || ""),
    said: m.role === "user" ? "You" : agentLabel(m.model),
    pics: picturesOf(chat, m),
    // An ask that failed is drawn as a failure, as it was when it happened.
    failed: m.error === true,
  }));
}

// Who answered after the person last spoke (or lately, when the person never
// did), as this PC's models: at most four, each once.
function agentsOf(chat) {
  const usable = messagesOf(chat).filter((m) => m && !m.error && !m.step);
  let lastUser = -1;
  usable.forEach((m, i) => {
    if (m.role === "user") lastUser = i;
  });
  const answered = (m) => m.role === "assistant" && typeof m.model === "string" && m.model !== "";
  const answers = lastUser >= 0 ? usable.slice(lastUser + 1).filter(answered) : usable.filter(answered).slice(-12);
  const agents = [];
  for (const m of answers) {
    const model = onThisPc(m.model);
    if (model && !agents.includes(model)) agents.push(model);
  }
  return agents.slice(0, MAX_AGENTS);
}

// The chat as one agent sees it: its own answers as its own, everybody
// else's marked with their names.
function historyFor(chat, agent, agents) {
  const others = agents.filter((a) => a !== agent).map(agentLabel);
  const system = "You are " + agentLabel(agent) + " in a chat with Zad" + (others.length
    ? " and other AI agents (" + others.join(", ") + "). Their messages are marked with their names; reply as yourself."
    : ".");
  const history = [{ role: "system", content: system }];
  const messages = messagesOf(chat).filter((m) => isTalk(m) && !m.error);
  const lastUser = messages.map((m) => m.role).lastIndexOf("user");
  messages.forEach((m, i) => {
    const text = String(m.text || "");
    const pics = picturesOf(chat, m);
    if (text === "" && pics.length === 0) return;
    if (m.role === "user") {
      history.push({ role: "user", content: i === lastUser && pics.length
        ? [{ type: "text", text }, ...pics.map((url) => ({ type: "image_url", image_url: { url } }))] : text });
    } else if (onThisPc(m.model) === agent) {
      history.push({ role: "assistant", content: text });
    } else {
      history.push({ role: "user", content: "[" + agentLabel(m.model) + " said:] " + text });
    }
  });
  return history;
}
