// The translation tables, read as the page reads them (no browser): every
// language has every key, and each translation keeps what the window relies
// on — names, numbers, the punctuation that joins a text to its neighbours —
// and is really translated.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const UI_DIR = process.env.ORVEL_UI_DIR || path.join(__dirname, "..", "..", "ui");
const LANGUAGES = ["ar", "de", "es", "fr", "hi", "id", "it", "ja", "ko", "nl", "pl", "pt", "ru", "tr", "vi", "zh"];

function loadWords() {
  const complaints = [];
  const sandbox = { window: {}, console: { error: (...args) => complaints.push(args.join(" ")) } };
  vm.runInNewContext(fs.readFileSync(path.join(UI_DIR, "i18n-words.js"), "utf8"), sandbox);
  return { words: sandbox.window.ORVEL_WORDS, complaints };
}

const { words, complaints } = loadWords();
const allKeys = [...new Set(Object.values(words).flatMap((table) => Object.keys(table)))];

// Names and marks that stay as they are in every language: products, the
// folder path, the arrows of menu paths, numbers.
const KEPT = /Orvel|Claude|ChatGPT|OpenAI|Ollama|Google|Microsoft|Windows|DeepSeek|Gemini|Grok|GPT|Zerezi Rideri|Zad|Opus|Sonnet|Haiku|OAuth|chatgpt\.com|Documents\\Orvel\\Inbox|→|\d+/g;

// Menu paths run the way the language reads.
const RIGHT_TO_LEFT = new Set(["ar"]);

// Full-width forms, and a script's own forms of the same marks, count as the mark.
const SAME_MARK = { "（": "(", "）": ")", "：": ":", "，": ",", "、": ",", "،": ",", "。": ".", "।": ".", "؟": "?" };
const mark = (ch) => SAME_MARK[ch] || ch;

// Texts that join a value or a bold word: the mark at the joint must stay.
const LEADING = new Set([".", "·"]);
const TRAILING = new Set([":", "…", "(", "]", "·"]);

// Texts a fluent speaker leaves as they are, by language: for all, a product,
// an example address and the name older phone apps (in English only) give an
// option; for some, words the language has taken over.
const SAME_AS_ENGLISH = {
  "*": ["OpenAI API", "you@example.com", "Custom API"],
  de: ["Chat", "Chats", "Port", "Offline", "5. Updates"],
  es: ["Chat", "Chats"],
  fr: ["Port", "Options"],
  id: ["Chat", "Port", "Offline", "Folder…", "Folder:", "{} model"],
  it: ["Chat", "Offline", "· bridge:"],
  ja: ["PC ID"],
  ko: ["PC ID"],
  nl: ["Chat", "Chats", "Offline", "· bridge:", "{} model"],
  pl: ["Port", "Offline", "Folder…", "Folder:", "{} model"],
  pt: ["Chat"],
  tr: ["Port", "{} model"],
};

// Scripts that have their own letters: a translation with none of them is
// English left in place.
const OWN_LETTERS = {
  ar: /\p{Script=Arabic}/u, hi: /\p{Script=Devanagari}/u, ja: /[\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Han}]/u,
  ko: /\p{Script=Hangul}/u, ru: /\p{Script=Cyrillic}/u, zh: /\p{Script=Han}/u,
};

test("the tables load cleanly and cover the same keys in all sixteen languages", () => {
  assert.deepEqual(complaints, []);
  assert.deepEqual(Object.keys(words).sort(), LANGUAGES);
  for (const code of LANGUAGES) {
    const missing = allKeys.filter((key) => typeof words[code][key] !== "string" || words[code][key] === "");
    assert.deepEqual(missing, [], code + " lacks translations");
  }
});

test("keys and translations are written as the layer looks them up", () => {
  for (const key of allKeys) assert.equal(key, key.replace(/\s+/g, " ").trim(), "key " + JSON.stringify(key));
  for (const code of LANGUAGES) {
    for (const [key, text] of Object.entries(words[code])) {
      // Outer white space comes from the screen's own text.
      assert.equal(text, text.trim(), code + " " + JSON.stringify(key));
    }
  }
});

test("names, numbers and joining marks survive translation", () => {
  const faults = [];
  for (const code of LANGUAGES) {
    for (const [key, shown] of Object.entries(words[code])) {
      const where = code + " " + JSON.stringify(key) + " → " + JSON.stringify(shown);
      const text = RIGHT_TO_LEFT.has(code) ? shown.replace(/←/g, "→") : shown;
      for (const kept of new Set(key.match(KEPT) || [])) {
        if (!text.includes(kept)) faults.push(where + ": lost " + kept);
      }
      // A number may be written out in one language and as a digit in another.
      for (const kept of new Set(text.match(KEPT) || [])) {
        if (!/^\d+$/.test(kept) && !key.includes(kept)) faults.push(where + ": added " + kept);
      }
      const first = key[0];
      const last = key[key.length - 1];
      if (LEADING.has(first) && mark(text[0]) !== first) faults.push(where + ": lost leading " + first);
      if (TRAILING.has(last) && mark(text[text.length - 1]) !== last) faults.push(where + ": lost trailing " + last);
      const brackets = (s) => [...s].map(mark).filter((ch) => "()[]".includes(ch)).sort().join("");
      // A translation may add an aside of its own, but keeps the ones it has.
      if (brackets(key) && brackets(key) !== brackets(text)) faults.push(where + ": brackets differ");
    }
  }
  assert.deepEqual(faults, []);
});

test("every text is translated where the language translates it", () => {
  const faults = [];
  for (const code of LANGUAGES) {
    const same = new Set([...SAME_AS_ENGLISH["*"], ...(SAME_AS_ENGLISH[code] || [])]);
    for (const [key, text] of Object.entries(words[code])) {
      const where = code + " " + JSON.stringify(key) + " → " + JSON.stringify(text);
      if (text === key && !same.has(key)) faults.push(where + ": left in English");
      if (text !== key && same.has(key)) faults.push(where + ": listed as kept in English");
      const own = OWN_LETTERS[code];
      const namesOnly = key.replace(KEPT, "").replace(/[\s\p{P}]/gu, "") === "";
      if (own && !same.has(key) && !namesOnly && !own.test(text)) faults.push(where + ": no " + code + " letters");
    }
  }
  assert.deepEqual(faults, []);
});

test("a text composed around values keeps a place for each value", () => {
  const faults = [];
  const places = (text) => text.split("{}").length - 1;
  for (const code of LANGUAGES) {
    for (const [key, text] of Object.entries(words[code])) {
      if (places(text) !== places(key)) faults.push(code + " " + JSON.stringify(key) + " → " + JSON.stringify(text));
    }
  }
  assert.deepEqual(faults, []);
});

// What index.html shows: each run of text between tags and each placeholder,
// title and aria-label, folded as the layer folds them.
function pageTexts() {
  const html = fs.readFileSync(path.join(UI_DIR, "index.html"), "utf8")
    .replace(/<(script|style)\b[\s\S]*?<\/\1>/g, "").replace(/<!--[\s\S]*?-->/g, "");
  const decode = (s) => s.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&amp;/g, "&");
  const fold = (s) => decode(s).replace(/\s+/g, " ").trim();
  const body = html.slice(html.indexOf("<body"));
  const texts = [...body.matchAll(/>([^<]+)</g)].map((m) => fold(m[1]));
  const attributes = [...body.matchAll(/\s(?:placeholder|title|aria-label)="([^"]*)"/g)].map((m) => fold(m[1]));
  return [...texts, ...attributes].filter((t) => t !== "");
}

test("every text of the page has a translation", () => {
  // Names, marks and sample values that read the same in every language.
  const asIs = new Set(["Orvel Desktop", "Google Drive", "→", "↓", "＋", "!", "1.", "2.", "sk-…", "http://localhost:11434", "123456"]);
  const untranslated = pageTexts().filter((t) => !asIs.has(t) && !allKeys.includes(t));
  assert.deepEqual(untranslated, []);
});
