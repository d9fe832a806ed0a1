"use strict";
// Options: the switches that act at once and the page's buttons; its other
// fields belong to the settings form in main.js.
// Loaded before main.js, whose shared helpers ($, el, invoke, toast, state…)
// it uses only once the page has started; main.js's
// start-up wires its handlers through attachOptions().

// A switch's failure stays under it until it is clicked away or the switch
// next changes with success: a toast alone goes before it is read.
function showSwitchFailure(id, text) {
  const line = $(id + "-failure");
  line.textContent = text;
  line.hidden = text === "";
}

async function switchCommand(id, command, okText) {
  const box = $(id);
  const on = box.checked;
  try {
    await invoke(command, { on });
    showSwitchFailure(id, "");
    if (okText) toast(okText(on));
  } catch (err) {
    box.checked = !on;
    showSwitchFailure(id, failureText(err));
    toast(failureText(err));
  }
}

function attachOptions() {
  on("keep_running", "change", () => switchCommand("keep_running", "set_keep_running",
    (v) => (v ? "Orvel will keep itself running" : "Orvel will stay off when closed")));
  on("autostart", "change", () => switchCommand("autostart", "set_autostart", null));
  for (const id of ["keep_running", "autostart"]) on(id + "-failure", "click", () => showSwitchFailure(id, ""));
  on("chats-dir-open", "click", () => openFolder(state ? state.chats_dir || "" : "", true));
  on("test-connection", "click", () => answerOnLine("test-connection", "test-result", "Checking…", "test_connection"));
}
