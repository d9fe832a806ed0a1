const { invoke } = window.__ORVEL__.core;
const { listen } = window.__ORVEL__.event;

// Placeholder until the real front end arrives: it asks the core one question
// at load, shows the answer, and tells the core that the answer arrived.
async function greet_core() {
  let answer;
  try {
    answer = JSON.stringify(await invoke("ping", {}));
  } catch (err) {
    answer = String(err);
  }
  document.getElementById("answer").textContent = answer;
  invoke("page_answered", { answer }).catch(() => {});
}

listen("state-changed", () => greet_core());
apply_words(document);
greet_core();
