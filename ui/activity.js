"use strict";
// Activity: the core's log lines as they come, the latest few hundred kept.
// Loaded before main.js, whose shared helpers ($, el, invoke, toast, state…)
// it uses only once the page has started; main.js's
// start-up wires its handlers through attachActivity().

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

function attachActivity() {
  on("logs-clear", "click", clearLogs);
}
