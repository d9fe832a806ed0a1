"use strict";
// Pair your Device: the account, the pairing code and square, the code by
// email and this PC's addresses.
// Loaded before main.js, whose shared helpers ($, el, invoke, toast, state…)
// it uses only once the page has started; main.js's
// start-up wires its handlers through attachPhone().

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

function attachPhone() {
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
}
