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
  tr.stale td { color: #999; }
  tr.stale td.heard::after { content: " (not since the last sweep)"; }
  label { color: #444; }
  #silence { width: 5rem; font: inherit; }
  #figures { color: #555; margin: .8rem 0 0; }
</style>
</head>
<body>
<header>
  <h1>Devices</h1>
  <button id="sweep" type="button">Discover devices</button>
  <label>Hide devices silent for more than <input id="silence" type="number" min="1" step="1"
    placeholder="any"> s</label>
  <span id="status"></span>
</header>
<p id="figures"></p>
<table>
  <thead>
    <tr><th>Id</th><th>Name</th><th>Version</th><th>Address</th><th>Local interface</th><th>Port</th><th>Last heard</th></tr>
  </thead>
  <tbody id="devices"><tr><td class="empty" colspan="7">Loading…</td></tr></tbody>
</table>
<script>
"use strict";
const COLUMNS = ["deviceid", "devname", "qxversion", "ip", "local_ip", "port"];
const body = document.getElementById("devices");
const status = document.getElementById("status");
const silence = document.getElementById("silence");
const figures = document.getElementById("figures");
// A device stored up to this long before the page heard of a sweep still
// counts as an answer to it: the sweep notice and the list travel separately.
const SWEEP_MARGIN_MS = 250;

// Each device with heardAt, the page's clock (performance.now()) at its last reply.
let devices = [];
// When the page last heard of a sweep, its own or another page's; null before.
let sweptAt = null;
let rows = [];

function ageText(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s ago`;
  return `${Math.floor(s / 3600)} h ${Math.floor(s / 60) % 60} min ago`;
}

// The longest silence shown, in ms; Infinity when the control is empty.
function longestSilence() {
  const seconds = Number(silence.value);
  return silence.value !== "" && seconds > 0 ? seconds * 1000 : Infinity;
}

function message(text) {
  const row = body.insertRow();
  const cell = row.insertCell();
  cell.colSpan = COLUMNS.length + 1;
  cell.className = "empty";
  cell.textContent = text;
}

function render() {
  body.replaceChildren();
  rows = [];
  if (devices.length === 0) return message("No device has answered yet.");
  for (const device of devices) {
    const row = body.insertRow();
    row.className = "device";
    for (const key of COLUMNS) row.insertCell().textContent = device[key];
    row.insertCell().className = "heard";
    rows.push({ row, device });
  }
  tick();
}

// Ages, grey-out and the silence filter, once a second and after every change;
// the registry is not touched by any of it.
function tick() {
  const now = performance.now();
  const longest = longestSilence();
  let shown = 0;
  for (const { row, device } of rows) {
    const silent = now - device.heardAt;
    row.cells[COLUMNS.length].textContent = ageText(silent);
    row.classList.toggle("stale", sweptAt !== null && device.heardAt < sweptAt - SWEEP_MARGIN_MS);
    row.hidden = silent > longest;
    if (!row.hidden) shown++;
  }
  const note = body.querySelector("tr.note");
  if (rows.length && !shown && !note) {
    message("Every device has been silent for longer than that.");
    body.lastElementChild.className = "note";
  } else if (shown && note) {
    note.remove();
  }
}

// What the host sends: {"type":"devices","list":..,"heard":[..]} (the device
// list, "" while empty, and per device the seconds since its last reply),
// {"type":"status",...} with the status line's figures, {"type":"swept"} when
// a page swept, {"type":"ack"} in answer to the page's own message.
function take(text) {
  const got = JSON.parse(text);
  const now = performance.now();
  if (got.type === "devices") {
    const list = Array.isArray(got.list) ? got.list : [];
    if (list.length !== got.heard.length) return;  // never so; the next one will do
    devices = list.map((d, i) => ({ ...d, heardAt: now - got.heard[i] * 1000 }));
    render();
  } else if (got.type === "status") {
    showFigures(got);
  } else if (got.type === "swept") {
    sweptAt = now;
    tick();
  }
}

// {"requests", "errors", "open", "devices", "p99"}: p99 is the upper bound of
// the bucket that holds the 99th percentile ("+Inf" past the last), null
// before any answer.
function showFigures(got) {
  const p99 = got.p99 === null ? "–" : got.p99 === "+Inf" ? "> 10 s" : `≤ ${got.p99} s`;
  const count = (n, what) => `${n} ${what}${n === 1 ? "" : "s"}`;
  figures.textContent = `${count(got.requests, "request")} answered · ${count(got.errors, "error")} · ` +
    `${count(got.open, "open connection")} · ${count(got.devices, "device")} · p99 handler time ${p99}`;
}

async function refresh() {
  try {
    for (const source of ["/api/heard", "/api/status"]) {
      const response = await fetch(source, { cache: "no-store" });
      take(await response.text());
    }
  } catch (error) {
    status.textContent = "cannot read the device list: " + error.message;
  }
}

// The list arrives over a WebSocket at most once a second. While the socket
// is closed the page reads it every few seconds instead, and tries to reconnect.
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
  const socket = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/api/live`);
  // Text that is not UTF-8 comes as a binary frame; decoded, it reads the same.
  socket.binaryType = "arraybuffer";
  socket.onopen = () => {
    live = socket;
    document.body.dataset.live = "open";
    poll(false);
    socket.send("devices");
  };
  socket.onmessage = (event) => {
    try {
      take(typeof event.data === "string" ? event.data : new TextDecoder().decode(event.data));
    } catch (error) {
      status.textContent = "bad message: " + error.message;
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
    if (!live) {
      sweptAt = performance.now();
      setTimeout(refresh, 300);  // replies arrive once the sweep has ended
    }
  } catch (error) {
    status.textContent = "sweep failed: " + error.message;
  } finally {
    event.target.disabled = false;
  }
});

silence.addEventListener("input", tick);
setInterval(tick, 1000);

if ("WebSocket" in window) connect();
else poll(true);
</script>
</body>
</html>
]==]
