"use strict";
// This PC's models: the models each backend answers with.
// Loaded before main.js, whose shared helpers ($, el, invoke, toast, state…)
// it uses only once the page has started; main.js's
// start-up wires its handlers through attachModels().

const MODEL_GROUPS = [["ChatGPT", "chatgpt"], ["OpenAI API", "openai"], ["Ollama", "ollama"]];

function drawModels() {
  const models = Array.isArray(state.models) ? state.models : [];
  const groups = [];
  for (const [title, backend] of MODEL_GROUPS) {
    const inGroup = models.filter((m) => m.backend === backend);
    if (inGroup.length === 0) continue;
    const on = inGroup.filter((m) => m.enabled).length;
    const grid = el("div", "model-grid", ...inGroup.map((m) => {
      const box = el("input");
      box.type = "checkbox";
      box.checked = !!m.enabled;
      box.addEventListener("change", () => {
        invoke("set_model_enabled", { id: m.id, enabled: box.checked }).catch((err) => toast(failureText(err)));
      });
      const label = el("label", "", box, el("code", "", m.id));
      label.title = String(m.id);
      return label;
    }));
    groups.push(el("div", "models-group", el("h2", "", title + " · " + on + " of " + inGroup.length + " on"), grid));
  }
  $("models").replaceChildren(...(models.length === 0
    ? [emptyRow("No models yet. Sign in to ChatGPT, add an OpenAI key, or start Ollama.")] : groups));
}

async function refreshModels() {
  const b = $("models-refresh");
  b.disabled = true;
  b.textContent = "Refreshing…";
  try {
    await invoke("refresh_models");
  } catch {
    // The list shows what the core has either way.
  }
  b.textContent = "Refresh";
  b.disabled = false;
}

function attachModels() {
  on("models-refresh", "click", refreshModels);
}
