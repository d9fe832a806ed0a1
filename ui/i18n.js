// Puts the words of the chosen language into every element marked with data-i18n.
function apply_words(root) {
  const lang = localStorage.getItem("lang") || "en";
  const words = I18N_WORDS[lang] || I18N_WORDS.en;
  for (const el of root.querySelectorAll("[data-i18n]")) {
    const text = words[el.dataset.i18n];
    if (text) el.textContent = text;
  }
}
