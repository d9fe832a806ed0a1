"use strict";
// My Devices: the phones paired with this PC.
// Loaded before main.js, whose shared helpers ($, el, invoke, toast, state…)
// it uses only once the page has started; main.js's
// start-up wires its handlers through attachDevices().

async function loadDevices() {
  const devices = await list("my_devices");
  $("devices").replaceChildren(...(devices.length === 0
    ? [emptyRow("Nothing is linked to this PC yet. Your phone appears here once it scans the square.")]
    : devices.map((d) => {
      const unlink = button("Unlink", "ghost", async () => {
        unlink.disabled = true;
        unlink.textContent = "Unlinking…";
        try {
          await invoke("unlink_device", { id: d.id });
        } catch {
          // The list below shows what is really left.
        }
        loadDevices();
      });
      return el("div", "row", el("div", "name", el("div", "", d.name), el("div", "sub", "Last used " + ago(d.last_seen))),
        unlink);
    })));
}

// A phone that links or is unlinked says so in the activity log, which the
// page hears as it happens: the list shown follows, without a Refresh.
const DEVICE_LOG = / (?:linked to|was unlinked from) this PC$/;
let devicesReloadTimer = null;
function noteDeviceLog(entry) {
  if (currentPage !== "devices" || !entry || !DEVICE_LOG.test(String(entry.text || ""))) return;
  clearTimeout(devicesReloadTimer);
  devicesReloadTimer = setTimeout(loadDevices, 60);
}

function attachDevices() {
  on("devices-refresh", "click", loadDevices);
}
