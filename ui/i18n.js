"use strict";
// The window's languages. The rest of the front end writes English only; this
// layer swaps each English text on screen for its translation as it appears,
// including texts the pages put in later, and fills the language picker of
// Options. The tables come from i18n-words.js (window.ORVEL_WORDS).
(() => {
  const STORE_KEY = "orvel_language";
  // The picker's entries in order, each named in its own language. The empty
  // code follows the web view's (that is the system's) language.
  const LANGUAGES = [
    ["", ""], ["en", "English"], ["es", "Español"], ["pt", "Português"], ["fr", "Français"],
    ["de", "Deutsch"], ["zh", "中文"], ["ru", "Русский"], ["ar", "العربية"], ["it", "Italiano"],
    ["nl", "Nederlands"], ["pl", "Polski"], ["tr", "Türkçe"], ["hi", "हिन्दी"], ["id", "Bahasa Indonesia"],
    ["vi", "Tiếng Việt"], ["ja", "日本語"], ["ko", "한국어"],
  ];
  const RIGHT_TO_LEFT = new Set(["ar"]);
  const ATTRIBUTES = ["placeholder", "title", "aria-label"];
  const SKIPPED = "script, style, [data-no-translate]";

  // Per text node, and per attribute of an element: the English it started
  // from and the text this layer last wrote. Weak, so they go with the node.
  const textMemo = new WeakMap();
  const attributeMemo = new WeakMap();
  let table = null;

  function storedChoice() {
    try {
      return localStorage.getItem(STORE_KEY) || "";
    } catch {
      return "";
    }
  }

  function webViewCode() {
    return String(navigator.language || "").slice(0, 2).toLowerCase() || "en";
  }

  function isOffered(code) {
    return code !== "" && LANGUAGES.some(([offered]) => offered === code);
  }

  function languageInUse() {
    const code = storedChoice() || webViewCode();
    return isOffered(code) ? code : "en";
  }

  // Texts the program composes around a value ("Not running at {}"): a key
  // with "{}" stands for any text there, and its translation gets the value
  // back in the same place, itself translated when it is a known text. Only
  // inside elements marked data-composed (statuses, toasts): a chat message
  // that happens to end in " models" is someone's own words.
  const COMPOSED = "[data-composed]";
  let patterns = [];

  // The one with the most words of its own is tried first: "Signed in as
  // {} — your devices…" before "Signed in as {}".
  function patternsOf(words) {
    const escape = (part) => part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    const own = (key) => key.replace(/\{\}/g, "").length;
    const keys = Object.keys(words).filter((key) => key.includes("{}")).sort((a, b) => own(b) - own(a));
    return keys.map((key) => ({
      shape: new RegExp("^" + key.split("{}").map(escape).join("(.+?)") + "$", "s"),
      text: words[key],
    }));
  }

  function lookWhole(key, depth, composed) {
    const found = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
    if (typeof found === "string" && !key.includes("{}")) return found;
    if (!composed || depth > 1) return undefined;
    for (const { shape, text } of patterns) {
      const parts = shape.exec(key);
      if (!parts) continue;
      let at = 1;
      return text.replace(/\{\}/g, () => {
        const value = parts[at++] || "";
        const inner = lookWhole(value, depth + 1, composed);
        return typeof inner === "string" ? inner : value;
      });
    }
    return undefined;
  }

  // The translation of `en`, looked up by its text with white space folded,
  // and given back `en`'s own outer white space so that words next to a
  // value keep their spacing.
  function look(en, composed) {
    if (!table) return en;
    const found = lookWhole(en.replace(/\s+/g, " ").trim(), 0, composed);
    if (typeof found !== "string") return en;
    const lead = /^\s*/.exec(en)[0];
    const trail = /\s*$/.exec(en.slice(lead.length))[0];
    return lead + found + trail;
  }

  // One text (of a node or an attribute): a text that differs from what the
  // layer last wrote was put there by a page since, so it is the new English.
  function translate(memo, now, write, composed) {
    const record = memo && memo.written === now ? memo : { en: now, written: now };
    const out = look(record.en, composed);
    if (out !== now) write(out);
    record.written = out;
    return record;
  }

  function doText(node) {
    const parent = node.parentElement;
    if (!parent || parent.closest(SKIPPED)) return;
    const composed = parent.closest(COMPOSED) !== null;
    textMemo.set(node, translate(textMemo.get(node), node.data, (out) => { node.data = out; }, composed));
  }

  function doAttributes(element) {
    if (element.closest("[data-no-translate]")) return;
    for (const name of ATTRIBUTES) {
      if (!element.hasAttribute(name)) continue;
      let memo = attributeMemo.get(element);
      if (!memo) attributeMemo.set(element, (memo = new Map()));
      memo.set(name, translate(memo.get(name), element.getAttribute(name), (out) => element.setAttribute(name, out)));
    }
  }

  function walk(root) {
    if (root.nodeType === Node.TEXT_NODE) {
      doText(root);
      return;
    }
    if (root.nodeType !== Node.ELEMENT_NODE) return;
    doAttributes(root);
    const skipMarked = {
      acceptNode: (node) =>
        node.nodeType === Node.ELEMENT_NODE && node.matches(SKIPPED) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT,
    };
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, skipMarked);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.nodeType === Node.TEXT_NODE) doText(node);
      else doAttributes(node);
    }
  }

  // Changes come in as records after the fact; the layer's own writes make
  // records too, which are dropped once it is done (takeRecords), so it never
  // handles its own work.
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === "characterData") doText(record.target);
      else if (record.type === "attributes") doAttributes(record.target);
      else for (const node of record.addedNodes) walk(node);
    }
    observer.takeRecords();
  });

  function watch() {
    observer.observe(document.body, {
      subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ATTRIBUTES,
    });
  }

  // Every node keeps its English, so any switch, back to English too, starts
  // from the English.
  function apply() {
    const code = languageInUse();
    const words = window.ORVEL_WORDS;
    table = code === "en" || !words || !words[code] ? null : words[code];
    patterns = table ? patternsOf(table) : [];
    document.documentElement.lang = code;
    document.documentElement.dir = RIGHT_TO_LEFT.has(code) ? "rtl" : "ltr";
    walk(document.body);
    observer.takeRecords();
  }

  // The system's language (Windows', or the session's locale elsewhere)
  // named in that language itself. A language without a name (the "C"
  // locale, a made-up code) is shown as what the window then speaks: English.
  function webViewLanguageName() {
    const code = webViewCode();
    let name = "";
    try {
      name = new Intl.DisplayNames([code], { type: "language", fallback: "none" }).of(code) || "";
    } catch {
      name = "";
    }
    return name && name.toLowerCase() !== code ? name : "English";
  }

  // The page marks the system once the program has said which it is
  // (main.js); until then, and for a program that doesn't say, Windows.
  function systemLanguageWords() {
    const system = document.documentElement.dataset.system || "windows";
    return system === "windows" ? "Windows' language" : "System language";
  }

  function fillPicker() {
    const picker = document.getElementById("language");
    if (!picker) return;
    picker.setAttribute("data-no-translate", "");
    const chosen = storedChoice();
    const selected = isOffered(chosen) ? chosen : "";
    picker.replaceChildren(...LANGUAGES.map(([code, name]) => {
      const entry = document.createElement("option");
      entry.value = code;
      entry.textContent = code ? name : look(systemLanguageWords()) + " (" + webViewLanguageName() + ")";
      entry.selected = code === selected;
      return entry;
    }));
    picker.value = selected;
  }

  function choose(code) {
    try {
      localStorage.setItem(STORE_KEY, code);
    } catch {
      // The window still switches; it just won't remember.
    }
    apply();
    fillPicker();
    observer.takeRecords();
  }

  // main.js names the system when the program's state comes.
  window.ORVEL_LANGUAGES = Object.freeze({ systemKnown: () => {
    fillPicker();
    observer.takeRecords();
  } });

  function start() {
    apply();
    fillPicker();
    const picker = document.getElementById("language");
    if (picker) picker.addEventListener("change", () => choose(picker.value));
    watch();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
