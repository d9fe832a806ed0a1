"use strict";
// Other PCs: link requests, linked PCs, the ones found on the network, and
// files sent by dropping them on a PC.
// Loaded before main.js, whose shared helpers ($, el, invoke, toast, state…)
// it uses only once the page has started; main.js's
// start-up wires its handlers through attachPeers().

const peers = { found: [], scanning: false, asked: new Set(), linked: [] };

function peersNote(text) {
  $("peers-note").textContent = text;
}

async function openPeers() {
  loadPeerLists();
  scanPeers();
}

function loadPeerLists() {
  loadPeerRequests();
  loadLinkedPcs();
}

async function loadPeerRequests() {
  const requests = await list("peer_requests");
  $("peer-requests").replaceChildren(...requests.map((r) => {
    const decline = button("Decline", "ghost", async () => {
      try {
        await invoke("peer_answer", { pc: r.pc, allow: false });
      } catch {
        // Declining has nothing to report.
      }
      loadPeerLists();
    });
    const allow = button("Allow", "", async () => {
      decline.disabled = true;
      allow.disabled = true;
      try {
        await invoke("peer_answer", { pc: r.pc, allow: true });
        peersNote("Linked with " + r.name + ".");
      } catch (err) {
        peersNote(failureText(err));
      }
      loadPeerLists();
    });
    // Who is asking: the name is whatever the other side typed, so its
    // address and PC id stand beside it.
    const who = [r.reach, r.pc].filter((part) => part).join(" · ");
    return el("div", "row request",
      el("div", "name", el("div", "", r.name), el("div", "sub", who),
        el("div", "sub", "Wants to link with this PC, to send files")),
      decline, allow);
  }));
}

async function loadLinkedPcs() {
  const linked = await list("linked_pcs");
  peers.linked = linked.map((pc) => String(pc.name));
  $("linked-pcs").replaceChildren(...(linked.length === 0 ? [emptyRow("No PCs linked yet. Link one from the list below.")]
    : linked.map((pc) => {
      const send = button("Send files", "", async () => sendTo(pc.name, await list("pick_files")));
      send.disabled = !pc.online;
      const remove = button("Remove", "ghost", async () => {
        if (!(await ask("Remove this PC?", "Remove", pc.name))) return;
        try {
          await invoke("forget_pc", { name: pc.name });
        } catch {
          // The reloaded list shows what is really left.
        }
        loadPeerLists();
      });
      const row = el("div", "row pc-row", el("div", "name", el("div", "", pc.name),
        el("div", "sub", pc.online ? "Online · drag files here" : "Offline")), send, remove);
      row.pcName = String(pc.name);
      return row;
    })));
  drawFoundPcs();
}

async function scanPeers() {
  peers.scanning = true;
  drawFoundPcs();
  const found = await list("peers_scan");
  peers.found = found;
  peers.asked = new Set();
  peers.scanning = false;
  drawFoundPcs();
}

function drawFoundPcs() {
  const box = $("found-pcs");
  if (peers.scanning) {
    box.replaceChildren(emptyRow("Looking on your network…"));
    return;
  }
  const offered = peers.found.filter((pc) => !peers.linked.includes(String(pc.name)));
  box.replaceChildren(...(offered.length === 0 ? [emptyRow("No other PC with Orvel Desktop found on this network.")]
    : offered.map((pc) => {
      const asked = peers.asked.has(pc);
      const link = button("Link", "", async () => {
        link.disabled = true;
        try {
          await invoke("peer_link", { reach: pc.reach, pc: pc.pc });
          peers.asked.add(pc);
          peersNote("Asked " + pc.name + ". Click Allow on that PC.");
        } catch (err) {
          link.disabled = false;
          peersNote(failureText(err));
        }
        drawFoundPcs();
      });
      link.disabled = asked;
      return el("div", "row", el("div", "name", el("div", "", pc.name),
        el("div", "sub", asked ? "Waiting for it to allow…" : pc.reach)), link);
    })));
}

async function sendTo(name, paths) {
  if (!Array.isArray(paths) || paths.length === 0) return;
  peersNote("Sending to " + name + "…");
  try {
    const lines = await invoke("send_files", { name, paths });
    peersNote((Array.isArray(lines) ? lines : [lines]).map(String).join("\n"));
  } catch (err) {
    peersNote(failureText(err));
  }
}

function onPeerProgress(event) {
  const p = (event && event.payload) || {};
  peersNote(p.file + ": " + sized(p.sent) + " / " + sized(p.size) + (p.sent >= p.size ? " ✓" : ""));
}

// The shell gives the drop point in physical pixels of the web view.
function dropTarget(position) {
  const ratio = window.devicePixelRatio || 1;
  const x = Number(position && position.x) / ratio;
  const y = Number(position && position.y) / ratio;
  const rows = [...document.querySelectorAll("#linked-pcs .pc-row")];
  const hit = Number.isFinite(x) && Number.isFinite(y) ? document.elementFromPoint(x, y) : null;
  const row = hit ? hit.closest(".pc-row") : null;
  if (row && rows.includes(row)) return row.pcName;
  return rows.length === 1 ? rows[0].pcName : null;
}

function onFileDrop(event) {
  if (currentPage !== "peers") return;
  const payload = (event && event.payload) || {};
  const paths = Array.isArray(payload.paths) ? payload.paths : [];
  const target = dropTarget(payload.position);
  if (target === null) {
    peersNote(document.querySelector("#linked-pcs .pc-row") ? "Drop the files onto the PC to send them to."
      : "Link a PC first.");
    return;
  }
  sendTo(target, paths);
}

function attachPeers() {
  on("inbox-open", "click", async () => {
    try {
      await openFolder(await invoke("inbox_folder"), false);
    } catch {
      // Nothing to open.
    }
  });
  on("peers-scan", "click", scanPeers);
}
