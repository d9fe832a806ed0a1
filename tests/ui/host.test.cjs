// The window's pages against the real program (orvel_ui_host): its own
// dispatcher, state, files and events behind the page, a phone on loopback.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const h = require("./harness.cjs");
const { startHost, openHostPage, eventually } = require("./host.cjs");

const skip = process.env.ORVEL_UI_HOST ? false : "no orvel_ui_host given";
const ACCESS = "e2e-code-1234";

const browser = new h.Browser();
let host;
before(async () => {
  if (skip) return;
  await browser.start();
  host = await startHost({ settings: { access_code: ACCESS } });
});
after(async () => {
  if (host) await host.stop();
  await browser.stop();
});

// A phone's request to the program's local API, as the phone sends it.
async function phoneCall(code, device) {
  const headers = { authorization: "Bearer " + code };
  if (device) Object.assign(headers, { "x-orvel-device": device.id, "x-orvel-device-name": device.name });
  const res = await fetch(`http://127.0.0.1:${host.port}/v1/models`, { headers, signal: AbortSignal.timeout(10000) });
  await res.arrayBuffer();
  return res.status;
}

const codeText = (page) => page.locator("#code").innerText();

test("start-up draws the real state: the status line, the Connected rows and the logs", { skip }, async () => {
  const page = await openHostPage(browser, host);
  await eventually(async () => (await h.text(page, "#status-text")) === "Online · this network only", 15000,
    "the status line");
  assert.equal(await page.locator("#status").getAttribute("class"), "status good");
  assert.ok((await page.locator("#sources .row").count()) > 0);
  await page.click('#menu [data-page="activity"]');
  await eventually(async () => (await page.locator("#log .log-row").count()) > 0, 10000, "the log rows");
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("Pair your Device: the program's QR square and code; a new code reaches the page and the API", { skip },
  async () => {
    const page = await openHostPage(browser, host);
    await page.click('#menu [data-page="phone"]');
    await eventually(() => page.locator("#qr svg").count(), 15000, "the pairing square");
    assert.ok((await page.locator("#qr svg").innerHTML()).length > 1000, "the square is drawn");
    const pc = host.identity().pc_id;
    assert.ok(pc, "the program stored a PC id");
    assert.equal(await codeText(page), pc + "." + "•".repeat(ACCESS.length));
    await page.click("#code-show");
    assert.equal(await codeText(page), pc + "." + ACCESS);

    // "New code": the program makes one, announces it, and the page draws it.
    const square = await page.locator("#qr").innerHTML();
    await page.click("#code-new");
    await page.click("#ask-yes");
    const shown = await eventually(async () => {
      const code = await codeText(page);
      return code !== pc + "." + ACCESS && code;
    }, 15000, "the new code");
    const fresh = shown.slice(pc.length + 1);
    await eventually(async () => (await page.locator("#qr").innerHTML()) !== square, 15000, "a new square");
    assert.equal(await phoneCall(fresh), 200);
    assert.equal(await phoneCall(ACCESS), 401);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

test("Options and My AI: a switch and typed addresses are saved to settings.json", { skip }, async () => {
  const page = await openHostPage(browser, host);
  await page.click('#menu [data-page="options"]');
  await eventually(async () => (await h.text(page, "#status-text")) !== "Starting…", 15000, "the first state");
  const before = host.settings();
  await page.click("#keep_text_copies + span");
  await eventually(() => host.settings().keep_text_copies === !before.keep_text_copies, 10000, "the switch saved");
  // The bridge's address is saved when the field is left, Ollama's while typing.
  await page.fill("#bridge_url", "http://127.0.0.1:9/elsewhere");
  await page.press("#bridge_url", "Tab");
  await eventually(() => host.settings().bridge_url === "http://127.0.0.1:9/elsewhere", 10000, "the address saved");
  await page.click('#menu [data-page="answers"]');
  await page.fill("#ollama_url", "");
  await page.type("#ollama_url", "http://127.0.0.1:9");
  await eventually(() => host.settings().ollama_url === "http://127.0.0.1:9", 10000, "the typed address saved");
  const after = host.settings();
  assert.equal(after.port, before.port);
  assert.equal(after.use_bridge, false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("My Devices lists a phone that called the program", { skip }, async () => {
  const page = await openHostPage(browser, host);
  const code = await page.evaluate(() => window.__ORVEL__.core.invoke("get_state").then((s) => s.access_code));
  assert.equal(await phoneCall(code, { id: "phone-1", name: "Test Phone" }), 200);
  await page.click('#menu [data-page="devices"]');
  await page.click("#devices-refresh");
  await eventually(async () => (await page.locator("#devices .row").count()) === 1, 10000, "the device row");
  assert.deepEqual(await page.locator("#devices .row .name div").allInnerTexts(), ["Test Phone", "Last used just now"]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// A 1×1 PNG, as a phone's picture would arrive in the attachments folder.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==",
  "base64");

test("Pictures shows the attachments folder's pictures, each fetched from the program", { skip }, async () => {
  const folder = path.join(host.home, "Orvel", "attachments");
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, "phone-1.png"), PNG);
  fs.writeFileSync(path.join(folder, "notes.txt"), "not a picture");
  const page = await openHostPage(browser, host);
  await page.click('#menu [data-page="pictures"]');
  await eventually(() => page.locator("#pictures .tile img[src]").count(), 10000, "the picture");
  assert.deepEqual(await page.locator("#pictures .tile").evaluateAll((tiles) => tiles.map((t) => t.title)),
    ["phone-1.png"]);
  const src = await page.locator("#pictures .tile img").getAttribute("src");
  assert.equal(src, "data:image/png;base64," + PNG.toString("base64"));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("failed calls reject with the program's own text; the channel wants its token", { skip }, async () => {
  const page = await openHostPage(browser, host);
  const cases = [
    ["no_such_command", {}, "Command no_such_command not found"],
    ["plugin:window|hide", {}, "Command plugin:window|hide not allowed by ACL"],
    ["open_folder", {}, "command open_folder missing required key path"],
  ];
  for (const [command, args, expected] of cases) {
    const got = await page.evaluate(([c, a]) => window.__ORVEL__.core.invoke(c, a).then(() => "answered", (e) => e),
      [command, args]);
    assert.equal(got, expected, command);
  }
  const body = JSON.stringify({ command: "get_state", args: {} });
  for (const token of [null, "", host.token.replace(/./, (c) => (c === "0" ? "1" : "0"))]) {
    const headers = token === null ? {} : { "x-orvel-host-token": token };
    const res = await fetch(new URL("/__host/invoke", host.url), { method: "POST", headers, body });
    assert.equal(res.status, 403, String(token));
    const events = await fetch(new URL("/__host/events?after=0", host.url), { headers });
    assert.equal(events.status, 403, String(token));
  }
  await page.context().close();
});

// Opening Other PCs scans the machine's networks: only where the tests run in
// a network namespace of their own (tests/ui/run.sh), whose only address is
// loopback.
const scanSafe = skip || (process.env.ORVEL_UI_LOOPBACK_ONLY ? false : "the page would scan the machine's networks");

test("Other PCs: a PC's link request appears with its address and PC id; Decline drops it", { skip: scanSafe },
  async () => {
    const page = await openHostPage(browser, host);
    await page.click('#menu [data-page="peers"]');
    await eventually(async () => (await h.text(page, "#found-pcs")).includes("No other PC"), 15000, "the scan");
    const hello = { name: "Den", code: "den-code", port: 9, pc: "pc-den" };
    const res = await fetch(`http://127.0.0.1:${host.port}/v1/orvel/peer/ask`, {
      method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(hello),
      signal: AbortSignal.timeout(10000),
    });
    assert.equal(res.status, 200);
    // The program announces the request; the page reloads its lists by itself.
    await eventually(() => page.locator("#peer-requests .row").count(), 10000, "the request row");
    assert.deepEqual(await page.locator("#peer-requests .row .name div").allInnerTexts(),
      ["Den", "127.0.0.1:9 · pc-den", "Wants to link with this PC, to send files"]);
    await page.click("#peer-requests button:text('Decline')");
    await eventually(async () => (await page.locator("#peer-requests .row").count()) === 0, 10000, "the row gone");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
