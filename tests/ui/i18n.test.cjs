// The window's languages in the browser: which language a page starts in,
// the picker, right to left, texts that main.js puts in later, and the way
// back to English.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.cjs");

const browser = new h.Browser();
before(() => browser.start());
after(() => browser.stop());

const words = (page, code, key) => page.evaluate(([c, k]) => window.ORVEL_WORDS[c][k], [code, key]);
const root = (page) => page.evaluate(() => ({ lang: document.documentElement.lang, dir: document.documentElement.dir }));
const menuText = (page, name) => h.text(page, `#menu [data-page="${name}"]`);

// Every text and translated attribute on the page but the picker's, in order.
function snapshot(page) {
  return page.evaluate(() => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.nodeType === Node.TEXT_NODE) {
        if (!node.parentElement.closest("#language") && node.data.trim()) out.push(node.data);
        continue;
      }
      for (const name of ["placeholder", "title", "aria-label"]) {
        if (node.hasAttribute(name)) out.push(name + "=" + node.getAttribute(name));
      }
    }
    return out;
  });
}

test("the page starts in the stored choice, else in the system's language when it is offered", async () => {
  const cases = [
    { locale: "pt-BR", lang: "pt", dir: "ltr" },
    { locale: "de-DE", lang: "de", dir: "ltr" },
    { locale: "ar-EG", lang: "ar", dir: "rtl" },
    { locale: "sv-SE", lang: "en", dir: "ltr" },
    { locale: "de-DE", stored: "fr", lang: "fr", dir: "ltr" },
    { locale: "pt-BR", stored: "en", lang: "en", dir: "ltr" },
    { locale: "de-DE", stored: "xx", lang: "en", dir: "ltr" },
  ];
  for (const c of cases) {
    const what = JSON.stringify(c);
    const page = await browser.open(h.baseTable(), {
      locale: c.locale, storage: c.stored ? { orvel_language: c.stored } : undefined,
    });
    assert.deepEqual(await root(page), { lang: c.lang, dir: c.dir }, what);
    const options = c.lang === "en" ? "Options" : await words(page, c.lang, "Options");
    assert.equal(await menuText(page, "options"), options, what);
    assert.deepEqual(page.errors, [], what);
    await page.context().close();
  }
});

test("the picker offers every language by its own name, switches, remembers and is never translated", async () => {
  const page = await browser.open(h.baseTable(), { locale: "pt-BR" });
  await page.click('#menu [data-page="options"]');
  const entries = () => page.$$eval("#language option", (list) => list.map((o) => [o.value, o.textContent]));
  const windows = async (code) => (await words(page, code, "Windows' language")) + " (português)";
  const named = [
    ["en", "English"], ["es", "Español"], ["pt", "Português"], ["fr", "Français"], ["de", "Deutsch"],
    ["zh", "中文"], ["ru", "Русский"], ["ar", "العربية"], ["it", "Italiano"], ["nl", "Nederlands"], ["pl", "Polski"],
    ["tr", "Türkçe"], ["hi", "हिन्दी"], ["id", "Bahasa Indonesia"], ["vi", "Tiếng Việt"], ["ja", "日本語"], ["ko", "한국어"],
  ];
  assert.deepEqual(await entries(page), [["", await windows("pt")], ...named]);
  assert.equal(await page.inputValue("#language"), "");

  await page.selectOption("#language", "ar");
  await h.settle(page);
  assert.equal(await page.evaluate(() => localStorage.getItem("orvel_language")), "ar");
  assert.deepEqual(await root(page), { lang: "ar", dir: "rtl" });
  assert.equal(await menuText(page, "options"), await words(page, "ar", "Options"));
  // The first entry now reads in Arabic; the names stay as they are.
  assert.deepEqual(await entries(page), [["", await windows("ar")], ...named]);
  // Right to left: the side menu moves to the right of the pages.
  const side = await page.locator("#side").boundingBox();
  const main = await page.locator("#main").boundingBox();
  assert.ok(side.x > main.x, "side menu at " + side.x + ", pages at " + main.x);

  await page.reload();
  await h.settle(page);
  assert.deepEqual(await root(page), { lang: "ar", dir: "rtl" });
  assert.equal(await page.inputValue("#language"), "ar");
  assert.deepEqual(page.errors, []);
});

test("a system language without a name (the C locale, an unknown code) is shown as English", async () => {
  const page = await browser.open(h.baseTable());
  for (const [language, first] of [["c", "Windows' language (English)"], ["C", "Windows' language (English)"],
    ["xx-YY", "Windows' language (English)"], ["", "Windows' language (English)"], ["sv-SE", "Windows' language (svenska)"]]) {
    await page.addInitScript((code) => {
      Object.defineProperty(Navigator.prototype, "language", { get: () => code, configurable: true });
    }, language);
    await page.reload();
    await h.settle(page);
    assert.equal(await page.$eval("#language option", (o) => o.textContent), first, JSON.stringify(language));
    assert.deepEqual(await root(page), { lang: "en", dir: "ltr" });
  }
  assert.deepEqual(page.errors, []);
});

test("switching to Arabic and back restores every English text and left to right", async () => {
  const page = await browser.open(h.baseTable({ my_devices: { value: [] } }));
  // Texts main.js put in after the start are part of what must come back.
  await page.click('#menu [data-page="devices"]');
  await h.settle(page);
  await page.click('#menu [data-page="options"]');
  const english = await snapshot(page);
  assert.ok(english.includes("Nothing is linked to this PC yet. Your phone appears here once it scans the square."));

  await page.selectOption("#language", "ar");
  await h.settle(page);
  const arabic = await snapshot(page);
  assert.equal(arabic.length, english.length);
  assert.ok(arabic.filter((t, i) => t !== english[i]).length > english.length / 2, "most texts change");

  await page.selectOption("#language", "de");
  await page.selectOption("#language", "en");
  await h.settle(page);
  assert.deepEqual(await snapshot(page), english);
  assert.deepEqual(await root(page), { lang: "en", dir: "ltr" });
  assert.deepEqual(page.errors, []);
});

test("texts that main.js puts in later are translated as they appear", async () => {
  const table = h.baseTable({
    get_state: { value: h.baseState({ account_email: "me@example.com" }) },
    account_sign_out: { value: null },
    my_devices: { value: [] },
  });
  const page = await browser.open(table, { locale: "de-DE" });
  const de = (key) => words(page, "de", key);

  // A toast.
  await page.click('#menu [data-page="phone"]');
  await page.click("#account-sign-out");
  await h.settle(page);
  assert.equal(await h.text(page, "#toast"), await de("This PC is signed out of your Orvel account"));

  // A new row.
  await page.click('#menu [data-page="devices"]');
  await h.settle(page);
  assert.equal(await h.text(page, "#devices .empty"),
    await de("Nothing is linked to this PC yet. Your phone appears here once it scans the square."));

  // A label that main.js changes after it was translated.
  await page.click('#menu [data-page="answers"]');
  assert.equal(await h.text(page, "#chatgpt-btn"), await de("Sign in with ChatGPT"));
  await h.setAnswer(page, "get_state", { value: h.baseState({ account_email: "me@example.com", chatgpt_email: "" }) });
  await h.emit(page, "state-changed", null);
  await page.clock.runFor(60);
  await h.settle(page);
  assert.equal(await h.text(page, "#chatgpt-btn"), await de("Sign out"));

  // Placeholders and tooltips, at the start and when set later.
  assert.equal(await page.getAttribute("#claude_cli_dir", "placeholder"), await de("No folder picked"));
  assert.equal(await page.getAttribute("#qr", "title"), await de("Scan this in Orvel on your phone"));
  await page.evaluate(() => {
    document.getElementById("claude_cli_dir").placeholder = "Ask anything";
    document.getElementById("devices-refresh").setAttribute("aria-label", "Refresh");
  });
  await h.settle(page);
  assert.equal(await page.getAttribute("#claude_cli_dir", "placeholder"), await de("Ask anything"));
  assert.equal(await page.getAttribute("#devices-refresh", "aria-label"), await de("Refresh"));

  // A text composed with a value stays English.
  await page.click('#menu [data-page="phone"]');
  await h.setAnswer(page, "email_setup", { value: null });
  await page.fill("#email", "me@example.com");
  await page.click("#email-send");
  await h.settle(page);
  assert.equal(await h.text(page, "#email-status"), "Sent to me@example.com.");
  assert.deepEqual(page.errors, []);
});

test("a text is looked up whole, with its blanks kept, and marked parts stay as they are", async () => {
  const page = await browser.open(h.baseTable(), { locale: "de-DE" });
  await page.evaluate(() => {
    const box = document.createElement("div");
    box.id = "probe";
    box.innerHTML = '<span class="a"> Send\n  </span><span class="b">Send files</span><span class="c">Sent to</span>' +
      '<span class="d">Sent to me@example.com</span><span class="e">Send it</span>' +
      '<div data-no-translate><span class="f">Send</span><input class="g" placeholder="Send"></div>' +
      '<select><optgroup label="Send"><option class="h">Send</option></optgroup></select>';
    document.getElementById("main").append(box);
  });
  await h.settle(page);
  const shown = () => page.$$eval("#probe span, #probe option", (list) => list.map((n) => n.textContent));
  const de = (key) => words(page, "de", key);
  assert.deepEqual(await shown(), [
    " " + (await de("Send")) + "\n  ", await de("Send files"), await de("Sent to"), "Sent to me@example.com", "Send it",
    "Send", await de("Send"),
  ]);
  assert.equal(await page.getAttribute("#probe .g", "placeholder"), "Send");
  assert.equal(await page.getAttribute("#probe optgroup", "label"), "Send");

  // A text changed in place is new English; one changed to a text without a
  // translation shows as it was put.
  await page.evaluate(() => {
    document.querySelector("#probe .a").firstChild.data = "Cancel";
    document.querySelector("#probe .b").firstChild.data = "Cancelled";
  });
  await h.settle(page);
  assert.deepEqual((await shown()).slice(0, 2), [await de("Cancel"), "Cancelled"]);

  // Switching to English brings back what was put last.
  await page.click('#menu [data-page="options"]');
  await page.selectOption("#language", "en");
  await h.settle(page);
  assert.deepEqual(await shown(), [
    "Cancel", "Cancelled", "Sent to", "Sent to me@example.com", "Send it", "Send", "Send",
  ]);
  assert.deepEqual(page.errors, []);
});
