// Other PCs: link requests, linked PCs as drop targets, the scan, sending with
// progress; and outside text that must stay text on every page.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.cjs");

const browser = new h.Browser();
before(() => browser.start());
after(() => browser.stop());

const TWO_PCS = [{ name: "Office", reach: "10.0.0.2:8787", code: "c", online: true },
  { name: "Attic", reach: "10.0.0.3:8787", code: "c", online: false }];

function peersTable(overrides) {
  return h.baseTable(Object.assign({
    peer_requests: { value: [] },
    linked_pcs: { value: TWO_PCS },
    peers_scan: { value: [] },
    send_files: { value: ["report.pdf sent to Office."] },
  }, overrides || {}));
}

// The centre of a linked PC's row in physical pixels of the window.
async function rowCentre(page, name, scale) {
  const box = await page.locator("#linked-pcs .pc-row", { hasText: name }).boundingBox();
  return { x: (box.x + box.width / 2) * scale, y: (box.y + box.height / 2) * scale };
}

const sent = async (page) => (await h.callsOf(page, "send_files")).map((c) => c.args);

test("a drop lands on the linked PC under the point, in physical pixels", async () => {
  const page = await browser.open(peersTable(), { storage: { page: "peers" }, scale: 2 });
  await h.settle(page);
  const onAttic = await rowCentre(page, "Attic", 2);
  await h.emit(page, "shell:file-drop", { paths: ["/tmp/a.txt"], position: onAttic });
  await h.settle(page);
  // An offline PC is a drop target too.
  assert.deepEqual(await sent(page), [{ name: "Attic", paths: ["/tmp/a.txt"] }]);
  assert.equal(await h.text(page, "#peers-note"), "report.pdf sent to Office.");

  await h.emit(page, "shell:file-drop", { paths: ["/tmp/b.txt"], position: { x: 5, y: 5 } });
  await h.settle(page);
  assert.equal((await sent(page)).length, 1);
  assert.equal(await h.text(page, "#peers-note"), "Drop the files onto the PC to send them to.");
});

test("with one linked PC a drop anywhere sends to it; on another page nothing happens", async () => {
  const page = await browser.open(peersTable({ linked_pcs: { value: [TWO_PCS[0]] } }), { storage: { page: "peers" } });
  await h.settle(page);
  await h.emit(page, "shell:file-drop", { paths: ["/tmp/a.txt"], position: { x: 3, y: 3 } });
  await h.settle(page);
  assert.deepEqual(await sent(page), [{ name: "Office", paths: ["/tmp/a.txt"] }]);
  await page.click('#menu [data-page="connected"]');
  await h.emit(page, "shell:file-drop", { paths: ["/tmp/b.txt"], position: { x: 3, y: 3 } });
  await h.settle(page);
  assert.equal((await sent(page)).length, 1);
});

test("Remove asks in the window's own dialog and language, the PC's name shown as it is", async () => {
  const name = "Büro <b>PC</b>";
  const page = await browser.open(peersTable({ linked_pcs: { value: [{ name, reach: "r", code: "c", online: true }] },
    forget_pc: { value: null } }), { storage: { page: "peers", orvel_language: "de" } });
  page.on("dialog", (d) => assert.fail("a system dialog opened: " + d.message()));
  await h.settle(page);
  const de = await page.evaluate(() => window.ORVEL_WORDS.de);
  const remove = page.locator("#linked-pcs .pc-row button", { hasText: de["Remove"] });
  for (const yes of [false, true]) {
    await remove.click();
    await page.locator("#ask").waitFor({ state: "visible" });
    assert.deepEqual(await page.evaluate(() => ["ask-text", "ask-detail", "ask-yes", "ask-no"].map((id) =>
      document.getElementById(id).textContent)), [de["Remove this PC?"], name, de["Remove"], de["Cancel"]]);
    assert.equal(await page.locator("#ask-detail b").count(), 0);
    await page.click(yes ? "#ask-yes" : "#ask-no");
    await page.locator("#ask").waitFor({ state: "hidden" });
    await h.settle(page);
    assert.deepEqual((await h.callsOf(page, "forget_pc")).map((c) => c.args), yes ? [{ name }] : []);
  }
  assert.deepEqual(page.errors, []);
});

test("with no linked PC a drop asks for a link first", async () => {
  const page = await browser.open(peersTable({ linked_pcs: { value: [] } }), { storage: { page: "peers" } });
  await h.settle(page);
  assert.equal(await h.text(page, "#linked-pcs"), "No PCs linked yet. Link one from the list below.");
  await h.emit(page, "shell:file-drop", { paths: ["/tmp/a.txt"], position: { x: 3, y: 3 } });
  await h.settle(page);
  assert.equal(await h.text(page, "#peers-note"), "Link a PC first.");
  assert.deepEqual(await sent(page), []);
});

test("progress reads the file and sizes, with a tick once all is sent", async () => {
  const page = await browser.open(peersTable(), { storage: { page: "peers" } });
  const cases = [
    [{ file: "a.bin", sent: 0, size: 1 }, "a.bin: 0 MB / 1 MB"],
    [{ file: "a.bin", sent: 524288, size: 1073741824 }, "a.bin: 1 MB / 1.0 GB"],
    [{ file: "a.bin", sent: 1073741824, size: 1073741824 }, "a.bin: 1.0 GB / 1.0 GB ✓"],
  ];
  for (const [payload, shown] of cases) {
    await h.emit(page, "peer-progress", Object.assign({ to: "Office" }, payload));
    assert.equal(await h.text(page, "#peers-note"), shown);
  }
});

test("the scan leaves out linked PCs, and Link marks the PC as asked", async () => {
  const page = await browser.open(peersTable({
    peers_scan: { value: [{ pc: "p1", name: "Office", reach: "10.0.0.2:8787", waiting: false },
      { pc: "p2", name: "Den", reach: "10.0.0.9:8787", waiting: false }] },
    peer_link: { value: null },
  }), { storage: { page: "peers" } });
  await h.settle(page);
  assert.deepEqual(await page.locator("#found-pcs .row .name > div:first-child").allInnerTexts(), ["Den"]);
  await page.click("#found-pcs .row button");
  await h.settle(page);
  assert.deepEqual((await h.callsOf(page, "peer_link")).map((c) => c.args), [{ reach: "10.0.0.9:8787", pc: "p2" }]);
  assert.equal(await h.text(page, "#peers-note"), "Asked Den. Click Allow on that PC.");
  assert.equal(await page.locator("#found-pcs .row .sub").innerText(), "Waiting for it to allow…");
  assert.equal(await page.isDisabled("#found-pcs .row button"), true);
});

test("a link request shows who asks; Allow answers and reloads, each state change reloads the lists", async () => {
  const page = await browser.open(peersTable({
    peer_requests: { value: [{ pc: "pc-77", name: "Laptop", at: h.NOW, reach: "10.0.0.7:8787" }] },
    peer_answer: { error: "That PC didn't answer. Is Orvel Desktop open on it?" },
  }), { storage: { page: "peers" } });
  await h.settle(page);
  const subs = await page.locator("#peer-requests .row .sub").allInnerTexts();
  assert.deepEqual(subs, ["10.0.0.7:8787 · pc-77", "Wants to link with this PC, to send files"]);
  await h.clearCalls(page);
  await page.click("#peer-requests button:text('Allow')");
  await h.settle(page);
  assert.deepEqual((await h.callsOf(page, "peer_answer")).map((c) => c.args), [{ pc: "pc-77", allow: true }]);
  assert.equal(await h.text(page, "#peers-note"), "That PC didn't answer. Is Orvel Desktop open on it?");
  assert.ok((await h.commands(page)).includes("peer_requests"));
  await h.clearCalls(page);
  await h.emit(page, "state-changed", null);
  const now = await h.commands(page);
  assert.ok(now.includes("peer_requests") && now.includes("linked_pcs"), now.join(","));
});

// Every text that comes from outside, carrying markup that would run if it
// were ever parsed.
const BAD = '<img src=x onerror="window.__ran=(window.__ran||0)+1">';

test("outside text reaches every page as text, never as markup", async () => {
  const bad = (label) => label + BAD;
  const state = h.baseState({
    server: bad("Listening "), bridge_status: bad("b"), account_email: bad("acct"), chatgpt_email: bad("gpt"),
    email: bad("mail"), pc_id: bad("pc"), chats_dir: bad("dir"),
    addresses: [{ url: bad("url"), label: bad("label") }],
    backends: { "claude-desktop": bad("cd"), "claude-cli": bad("cli"), chatgpt: bad("1 model"), openai: bad("o"), ollama: bad("ol") },
    models: [{ id: bad("chatgpt/m"), backend: "chatgpt", enabled: true }],
    require_2fa: true, devices: [{ id: "d", name: bad("phone"), last_used: h.NOW }],
  });
  const page = await browser.open(peersTable({
    get_state: { value: state },
    get_logs: { value: [{ time: bad("t"), kind: "err", text: bad("log") }] },
    active_chats: { value: [{ title: bad("chat"), when: h.NOW }] },
    ai_apps: { value: [{ id: "a", name: bad("app"), where_found: bad("w"), running: true, control: "full" }] },
    gdrive_status: { value: [true, bad("drive")] },
    peer_requests: { value: [{ pc: bad("pcid"), name: bad("asker"), at: h.NOW, reach: bad("reach") }] },
    linked_pcs: { value: [{ name: bad("linked"), reach: "r", code: "c", online: true }] },
    peers_scan: { value: [{ pc: "p", name: bad("found"), reach: bad("reach"), waiting: false }] },
    send_files: { error: bad("send failed") },
    my_devices: { value: [{ id: "x", name: bad("device"), first_seen: 0, last_seen: h.NOW }] },
    list_pictures: { value: [{ name: bad("pic"), when: h.NOW, size: 1 }] },
    picture_data: { error: bad("no") },
    check_update: { value: { state: "problem", message: bad("update") } },
  }), { storage: { page: "peers" } });
  await h.settle(page);
  await h.emit(page, "log", { time: "1", kind: "in", text: bad("event log") });
  await h.emit(page, "peer-progress", { file: bad("file"), sent: 1, size: 2, to: "x" });
  await h.emit(page, "shell:file-drop", { paths: [bad("path")], position: { x: 1, y: 1 } });
  for (const p of ["devices", "pictures", "answers", "phone", "security", "models", "activity"]) {
    await page.click(`#menu [data-page="${p}"]`);
    await h.settle(page);
  }
  await page.click("#update-btn");
  await h.settle(page);
  await page.clock.runFor(1000);
  // No element came from the texts, nothing ran, and the texts show as typed.
  assert.equal(await page.locator("[onerror]").count(), 0);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  const body = await page.evaluate(() => document.body.textContent);
  for (const label of ["asker", "linked", "found", "device", "chat", "app", "phone", "log", "event log", "send failed",
    "Signed in as acct", "update", "drive"])
    assert.ok(body.includes(label + BAD), label);
  assert.deepEqual(page.errors, []);
});

test("the content policy stops inline script even where markup is inserted", async () => {
  const page = await browser.open(h.baseTable(), { clock: false });
  const blocked = await page.evaluate(() => new Promise((resolve) => {
    document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective), { once: true });
    const box = document.createElement("div");
    box.innerHTML = '<img src="data:," onload="window.__ran=1">';
    document.body.append(box);
  }));
  assert.match(blocked, /^script-src/);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
});
