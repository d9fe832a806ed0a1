// The frame: start-up order, menu and stored page, status line, the state
// reload after "state-changed", and the update button.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.cjs");

const browser = new h.Browser();
before(() => browser.start());
after(() => browser.stop());

test("start-up listens first, then loads the Drive card, the state, then the logs", async () => {
  const page = await browser.open(h.baseTable({ get_logs: { value: [{ time: "10:00:00", kind: "in", text: "hello" }] } }));
  const listened = await page.evaluate(() => window.__mock.listened);
  assert.deepEqual([...listened].sort(), ["log", "peer-progress", "shell:file-drop", "state-changed"]);
  const order = await h.commands(page);
  assert.deepEqual(order.slice(0, 4), ["gdrive_status", "get_state", "check_update", "ai_apps"]);
  // The logs come only once the first state is drawn.
  assert.ok(order.indexOf("get_logs") > order.indexOf("pair_qr"), order.join(","));
  assert.equal(await page.locator("#page-connected").isVisible(), true);
  assert.equal(await page.locator("#log .log-row").count(), 1);
  assert.deepEqual(page.errors, []);
});

test("a stored Other PCs page is shown and loaded at start", async () => {
  const page = await browser.open(h.baseTable(), { storage: { page: "peers" } });
  assert.equal(await page.locator("#page-peers").isVisible(), true);
  assert.equal(await page.locator("#page-connected").isVisible(), false);
  const order = await h.commands(page);
  for (const c of ["peer_requests", "linked_pcs", "peers_scan"]) assert.ok(order.includes(c), c);
  assert.equal(await page.locator('#menu [data-page="peers"]').getAttribute("class"), "active");
});

test("a stored page that no longer exists falls back to Connected", async () => {
  const page = await browser.open(h.baseTable(), { storage: { page: "gone" } });
  assert.equal(await page.locator("#page-connected").isVisible(), true);
});

test("menu entries show one page, remember it and load their lists", async () => {
  const page = await browser.open(h.baseTable({ my_devices: { value: [] } }));
  await h.clearCalls(page);
  await page.click('#menu [data-page="devices"]');
  await h.settle(page);
  assert.deepEqual(await h.commands(page), ["my_devices"]);
  assert.equal(await page.evaluate(() => localStorage.getItem("page")), "devices");
  assert.equal(await page.locator("section.page:visible").count(), 1);
  await h.clearCalls(page);
  await page.click('#menu [data-page="answers"]');
  await h.settle(page);
  assert.deepEqual(await h.commands(page), ["ai_apps"]);
  await h.clearCalls(page);
  await page.click('#menu [data-page="connected"]');
  await h.settle(page);
  assert.deepEqual(await h.commands(page), ["active_chats"]);
});

test("the status line reads the server and bridge texts", async () => {
  const cases = [
    [{ server: "Starting on port 8787…" }, "Starting on port 8787…", "status bad"],
    [{ use_bridge: false, bridge_status: "Off" }, "Online · this network only", "status good"],
    [{ bridge_status: "Can't reach the bridge (timeout). Retrying…" }, "Can't reach the bridge (timeout). Retrying…",
      "status bad"],
    [{ bridge_status: "" }, "Connecting…", "status"],
    [{ bridge_status: "Connected" }, "Online · reachable from anywhere", "status good"],
  ];
  const page = await browser.open(h.baseTable());
  for (const [overrides, shown, tone] of cases) {
    await h.setAnswer(page, "get_state", { value: h.baseState(overrides) });
    await h.emit(page, "state-changed", null);
    await page.clock.runFor(60);
    await h.settle(page);
    assert.equal(await h.text(page, "#status-text"), shown);
    assert.equal(await page.locator("#status").getAttribute("class"), tone, shown);
  }
});

test("the status line reads Starting… until the first state arrives", async () => {
  const page = await browser.open(h.baseTable({ get_state: { hold: true } }));
  assert.equal(await h.text(page, "#status-text"), "Starting…");
  await page.evaluate((s) => window.__mock.release("get_state", { value: s }), h.baseState());
  await h.settle(page);
  assert.equal(await h.text(page, "#status-text"), "Online · reachable from anywhere");
  assert.equal(await page.locator("#status").getAttribute("title"), "Listening on port 8787 · bridge: Connected");
});

test("a burst of state-changed events leads to one reload, 60 ms after the last", async () => {
  const page = await browser.open(h.baseTable());
  await h.clearCalls(page);
  for (let i = 0; i < 5; i++) {
    await h.emit(page, "state-changed", null);
    await page.clock.runFor(30);
  }
  assert.deepEqual(await h.commands(page), []);
  await h.setAnswer(page, "get_state", { value: h.baseState({ server: "Stopped" }) });
  await page.clock.runFor(29);
  assert.deepEqual(await h.commands(page), []);
  await page.clock.runFor(1);
  await h.settle(page);
  assert.deepEqual((await h.commands(page)).filter((c) => c === "get_state"), ["get_state"]);
  assert.equal(await h.text(page, "#status-text"), "Stopped");
});

test("the update button checks, downloads, installs and offers a second try", async () => {
  const page = await browser.open(h.baseTable({
    check_update: [
      { value: { state: "current", current: "0.6.45", latest: "0.6.45", url: "", message: "" } },
      { value: { state: "available", current: "0.6.45", latest: "0.7.0", url: "https://dl.invalid/o.exe", message: "" } },
    ],
    download_update: { value: "/tmp/o.exe" },
    install_update: [{ error: "Couldn't start the new version: denied" }, { value: null }],
  }));
  // The quiet check at start says nothing when up to date.
  assert.equal(await h.text(page, "#update-note"), "");
  await page.click("#update-btn");
  await h.settle(page);
  assert.equal(await h.text(page, "#update-note"), "Version 0.7.0 is ready — you're on 0.6.45. One click does it all.");
  assert.equal(await h.text(page, "#update-btn"), "Update now");
  await page.click("#update-btn");
  await h.settle(page);
  assert.equal(await h.text(page, "#update-note"), "Couldn't start the new version: denied");
  assert.equal(await h.text(page, "#update-btn"), "Try again");
  await page.click("#update-btn");
  await h.settle(page);
  // The second try skips the download it already has.
  assert.deepEqual((await h.callsOf(page, "download_update")).map((c) => c.args), [{ url: "https://dl.invalid/o.exe" }]);
  assert.deepEqual((await h.callsOf(page, "install_update")).map((c) => c.args), [{ path: "/tmp/o.exe" }, { path: "/tmp/o.exe" }]);
  assert.equal(await h.text(page, "#update-note"), "Swapping in the new version — Orvel Desktop reopens itself in a moment.");
  assert.equal(await page.locator("#update-btn").isDisabled(), true);
});

test("a failing update check shows its text unless quiet", async () => {
  const page = await browser.open(h.baseTable({ check_update: { error: "No network." } }));
  assert.equal(await h.text(page, "#update-note"), "");
  await page.click("#update-btn");
  await h.settle(page);
  assert.equal(await h.text(page, "#update-note"), "No network.");
  assert.equal(await h.text(page, "#update-btn"), "Check for updates");
});
