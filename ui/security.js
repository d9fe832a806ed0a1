"use strict";
// Two-step verification: switching it on with a confirmed code, and off.
// Loaded before main.js, whose shared helpers ($, el, invoke, toast, state…)
// it uses only once the page has started; main.js's
// start-up wires its handlers through attachSecurity().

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

function attachSecurity() {
  on("require_2fa", "change", twofaSwitched);
  on("twofa-confirm", "click", twofaConfirm);
  on("twofa-code", "keydown", (e) => {
    if (e.key === "Enter") twofaConfirm();
  });
  on("twofa-cancel", "click", twofaCancel);
}
