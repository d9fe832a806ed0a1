// The window's words, by language and key.
const I18N_WORDS = {
  en: {
    title: "Orvel Desktop",
    waiting: "The window is not finished yet.",
  },
};
