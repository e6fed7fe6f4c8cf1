-- The dashboard page, served as one piece: no external resources.
return [==[
<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>qxhost devices</title>
<style>
  body { font: 15px/1.4 system-ui, sans-serif; margin: 2rem; color: #222; }
  header { display: flex; align-items: center; gap: 1rem; }
  h1 { font-size: 1.4rem; margin: 0; }
  button { font: inherit; padding: .35rem .9rem; cursor: pointer; }
  #status { color: #666; }
  table { border-collapse: collapse; margin-top: 1.2rem; min-width: 40rem; }
  th, td { text-align: left; padding: .35rem .8rem; border-bottom: 1px solid #ddd; }
  th { background: #f4f4f4; }
  td.empty { color: #888; font-style: italic; }
</style>
</head>
<body>
<header>
  <h1>Devices</h1>
  <button id="sweep" type="button">Discover devices</button>
  <span id="status"></span>
</header>
<table>
  <thead>
    <tr><th>Id</th><th>Name</th><th>Version</th><th>Address</th><th>Local interface</th><th>Port</th></tr>
  </thead>
  <tbody id="devices"><tr><td class="empty" colspan="6">Loading…</td></tr></tbody>
</table>
<script>
"use strict";
const COLUMNS = ["deviceid", "devname", "qxversion", "ip", "local_ip", "port"];
const body = document.getElementById("devices");
const status = document.getElementById("status");

// The host gives "" (a JSON empty string) for an empty registry, an array otherwise.
function devicesFrom(list) {
  return Array.isArray(list) ? list : [];
}

function render(devices) {
  body.replaceChildren();
  if (devices.length === 0) {
    const row = body.insertRow();
    const cell = row.insertCell();
    cell.colSpan = COLUMNS.length;
    cell.className = "empty";
    cell.textContent = "No device has answered yet.";
    return;
  }
  for (const device of devices) {
    const row = body.insertRow();
    row.className = "device";
    for (const key of COLUMNS) row.insertCell().textContent = device[key];
  }
}

async function refresh() {
  try {
    const response = await fetch("/api/devices", { cache: "no-store" });
    render(devicesFrom(await response.json()));
  } catch (error) {
    status.textContent = "cannot read the device list: " + error.message;
  }
}

// The list arrives over a WebSocket whenever it changes. While the socket is
// closed the page reads it every few seconds instead, and tries to reconnect.
let live = null;
let poller = null;

function poll(on) {
  if (on && !poller) {
    refresh();
    poller = setInterval(refresh, 3000);
  } else if (!on && poller) {
    clearInterval(poller);
    poller = null;
  }
}

function connect() {
  const socket = new WebSocket(`ws://${location.host}/api/live`);
  socket.onopen = () => {
    live = socket;
    document.body.dataset.live = "open";
    poll(false);
    socket.send("devices");
  };
  socket.onmessage = (event) => {
    try {
      render(devicesFrom(JSON.parse(event.data)));
    } catch (error) {
      status.textContent = "bad device list: " + error.message;
    }
  };
  socket.onclose = () => {
    live = null;
    document.body.dataset.live = "closed";
    poll(true);
    setTimeout(connect, 3000);
  };
}

document.getElementById("sweep").addEventListener("click", async (event) => {
  event.target.disabled = true;
  status.textContent = "sweeping…";
  try {
    await fetch("/api/sweep", { method: "POST" });
    status.textContent = "swept at " + new Date().toLocaleTimeString();
    if (!live) setTimeout(refresh, 300);  // replies arrive once the sweep has ended
  } catch (error) {
    status.textContent = "sweep failed: " + error.message;
  } finally {
    event.target.disabled = false;
  }
});

if ("WebSocket" in window) connect();
else poll(true);
</script>
</body>
</html>
]==]
