"use strict";
// Pictures: the images in the reply folder and the viewer.
// Loaded before main.js, whose shared helpers ($, el, invoke, toast, state…)
// it uses only once the page has started; main.js's
// start-up wires its handlers through attachPictures().

let pictureLoader = null;

async function loadPictures() {
  const pictures = await list("list_pictures");
  if (pictureLoader) pictureLoader.disconnect();
  // Each picture is fetched when its tile scrolls into view, so a big folder
  // costs nothing until it is looked at.
  pictureLoader = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      pictureLoader.unobserve(entry.target);
      fillTile(entry.target);
    }
  });
  const tiles = pictures.map((p) => {
    const img = el("img");
    img.alt = String(p.name);
    const tile = el("div", "tile", img, el("div", "sub", new Date(p.when).toLocaleString()));
    tile.title = String(p.name);
    tile.pictureName = String(p.name);
    tile.addEventListener("click", () => {
      if (img.src) openViewer(img.src);
    });
    return tile;
  });
  $("pictures").replaceChildren(...tiles);
  for (const tile of tiles) pictureLoader.observe(tile);
}

async function fillTile(tile) {
  try {
    const url = String(await invoke("picture_data", { name: tile.pictureName }));
    if (url.startsWith("data:image/")) tile.querySelector("img").src = url;
  } catch {
    // The tile keeps its name as its text.
  }
}

function openViewer(src) {
  $("viewer-img").src = src;
  $("viewer").hidden = false;
}

function closeViewer() {
  $("viewer").hidden = true;
  $("viewer-img").removeAttribute("src");
}

function attachPictures() {
  on("pictures-open", "click", () => openFolder(state ? state.claude_reply_dir || "" : "", true));
  on("viewer", "click", closeViewer);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !$("viewer").hidden) closeViewer();
  });
}
