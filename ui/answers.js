"use strict";
// My AI: the AI apps and services this PC answers with, and their settings.
// Loaded before main.js, whose shared helpers ($, el, invoke, toast, state…)
// it uses only once the page has started; main.js's
// start-up wires its handlers through attachAnswers().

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

function toggleKeyShown() {
  const field = $("openai_key");
  const plain = field.type === "password";
  field.type = plain ? "text" : "password";
  $("openai-key-show").textContent = plain ? "Hide" : "Show";
}

function attachAnswers() {
  on("reply-dir-open", "click", () => openFolder($("claude_reply_dir").value, false));
  on("cli-dir-browse", "click", browseCliFolder);
  on("gdrive-btn", "click", gdriveClick);
  on("chatgpt-btn", "click", chatgptClick);
  on("openai-key-show", "click", toggleKeyShown);
  on("ollama-install", "click", () => answerOnLine("ollama-install", "ollama-status", "Downloading Ollama…", "install_ollama"));
}
