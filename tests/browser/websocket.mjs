// Chromium's own WebSocket against the qxhost WebSocket test server. Usage:
//   node websocket.mjs URL LONG_MS
// Runs every scenario inside one page of URL's origin and prints
// {"scenario": result-or-error} as JSON; exits 1 if any failed.
import { launchChromium } from "./launch_chromium.mjs";

const [url, longMs] = process.argv.slice(2);

// Runs in the page. Each scenario returns a short result or throws.
async function scenarios(longMs) {
  const base = `ws://${location.host}`;
  const open = (path = "/", protocols = []) => new Promise((resolve, reject) => {
    const ws = new WebSocket(base + path, protocols);
    ws.binaryType = "arraybuffer";
    ws.onopen = () => resolve(ws);
    ws.onerror = () => reject(new Error("open failed"));
  });
  const receive = (ws, n, ms = 10000) => new Promise((resolve, reject) => {
    const got = [];
    const timer = setTimeout(() => reject(new Error(`got ${got.length} of ${n}`)), ms);
    ws.onmessage = (e) => {
      got.push(e.data);
      if (got.length === n) { clearTimeout(timer); resolve(got); }
    };
  });
  const closed = (ws) => new Promise((resolve) => { ws.onclose = (e) => resolve([e.code, e.wasClean]); });
  const expect = (cond, what) => { if (!cond) throw new Error(what); };
  const out = {};
  const run = async (name, body) => {
    try { out[name] = await body(); } catch (e) { out[name] = { error: String(e) }; }
  };

  await run("handshake", async () => {
    const ws = await open("/chat?room=1");
    ws.send("info");
    const [info] = await receive(ws, 1);
    ws.close();
    expect(info.startsWith("GET|/chat|room=1|true|"), info);
    return info;
  });
  await run("echo1000", async () => {
    const ws = await open();
    const done = receive(ws, 1000);
    for (let i = 0; i < 1000; i++) ws.send("message " + i);
    const got = await done;
    ws.close();
    got.forEach((text, i) => expect(text === "message " + i, `message ${i}: ${text}`));
    return "in order";
  });
  await run("textAndBinary", async () => {
    const ws = await open();
    const done = receive(ws, 3);
    ws.send("caf\u00e9");
    ws.send(new Uint8Array([0xff, 0x00, 0xc0, 0x80]));
    ws.send(new TextEncoder().encode("valid"));
    const [text, binary, utf8] = await done;
    ws.close();
    expect(text === "caf\u00e9", text);
    expect(binary instanceof ArrayBuffer && [...new Uint8Array(binary)].join() === "255,0,192,128", String(binary));
    // Binary that happens to be valid UTF-8 is still binary.
    expect(utf8 instanceof ArrayBuffer && new TextDecoder().decode(utf8) === "valid", "came back as " + typeof utf8);
    return "ok";
  });
  await run("oneMiB", async () => {
    const ws = await open();
    const big = "0123456789abcdef".repeat(65536);
    const done = receive(ws, 1, 20000);
    ws.send(big);
    const [echo] = await done;
    ws.close();
    expect(echo === big, "length " + echo.length);
    return "ok";
  });
  await run("closeCode", async () => {
    const ws = await open();
    const c = closed(ws);
    ws.close(4001, "bye");
    const [code, clean] = await c;
    expect(code === 4001 && clean, `${code} ${clean}`);
    return code;
  });
  await run("push", async () => {
    const ws = await open();
    const done = receive(ws, 1);
    const count = await (await fetch("/push?from%20the%20script")).text();
    const [text] = await done;
    ws.close();
    expect(text === "from%20the%20script" && Number(count) >= 1, `${count} ${text}`);
    return count;
  });
  await run("subprotocol", async () => {
    const ws = await open("/", ["x", "chat"]);
    const done = receive(ws, 2);
    ws.send("kind");
    ws.send(new TextEncoder().encode("kind"));
    const [text, bytes] = await done;
    ws.close();
    expect(ws.protocol === "chat", "protocol " + ws.protocol);
    expect(text === "false|chat", text);
    expect(bytes instanceof ArrayBuffer && new TextDecoder().decode(bytes) === "true|chat", String(bytes));
    return ws.protocol;
  });
  await run("pushBinary", async () => {
    const ws = await open();
    const done = receive(ws, 1);
    const count = await (await fetch("/pushbin?valid")).text();
    const [data] = await done;
    ws.close();
    expect(data instanceof ArrayBuffer && new TextDecoder().decode(data) === "valid" && Number(count) >= 1,
           `${count} ${typeof data}`);
    return count;
  });
  await run("longLived", async () => {
    const ws = await open();
    let closedEarly = false;
    ws.onclose = () => { closedEarly = true; };
    await new Promise((r) => setTimeout(r, longMs));
    expect(!closedEarly, "closed while idle");
    const done = receive(ws, 1);
    ws.send("still here");
    const [text] = await done;
    ws.close();
    expect(text === "still here", text);
    return "open after " + longMs + " ms";
  });
  return out;
}

const browser = await launchChromium();
let failed = true;
try {
  const page = await browser.newPage();
  await page.goto(url);
  const out = await page.evaluate(scenarios, Number(longMs));
  console.log(JSON.stringify(out));
  failed = Object.values(out).some((v) => v && v.error);
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
