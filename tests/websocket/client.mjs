// Node's ws client against a qxhost test server. Usage:
//   node client.mjs PORT SCENARIO...
// Prints one JSON line per scenario: {"scenario", "ok", "detail"}; exits 1
// if any failed. Every wait is bounded, so a silent server fails, not hangs.
import WebSocket from "ws";

const [port, ...scenarios] = process.argv.slice(2);
const base = `ws://127.0.0.1:${port}`;

function open(path = "/", options = {}, protocols = undefined) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(base + path, protocols, { perMessageDeflate: false, ...options });
    const timer = setTimeout(() => reject(new Error("open timed out")), 5000);
    ws.once("open", () => { clearTimeout(timer); resolve(ws); });
    ws.once("error", (e) => { clearTimeout(timer); reject(e); });
  });
}

// The next n messages, as [text or Buffer, isBinary].
function receive(ws, n, ms = 10000) {
  return new Promise((resolve, reject) => {
    const got = [];
    const timer = setTimeout(() => reject(new Error(`got ${got.length} of ${n} messages`)), ms);
    const on = (data, isBinary) => {
      got.push([isBinary ? data : data.toString(), isBinary]);
      if (got.length === n) { clearTimeout(timer); ws.off("message", on); resolve(got); }
    };
    ws.on("message", on);
  });
}

function closed(ws, ms = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no close")), ms);
    ws.once("close", (code, reason) => { clearTimeout(timer); resolve([code, reason.toString()]); });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function expect(cond, what) { if (!cond) throw new Error(what); }

const run = {
  async handshake() {
    let answer;
    const ws = new WebSocket(base + "/chat?room=1", { perMessageDeflate: false, headers: { "X-Test": "7" } });
    ws.once("upgrade", (res) => { answer = res; });
    await new Promise((resolve, reject) => { ws.once("open", resolve); ws.once("error", reject); });
    expect(answer.statusCode === 101, "status " + answer.statusCode);
    ws.send("info");
    const [[info]] = await receive(ws, 1);
    ws.close();
    // The upgrade request's properties, the status no response ever set.
    expect(info === "GET|/chat|room=1|true|7|0", info);
    return info;
  },
  async echo1000() {
    const ws = await open();
    const done = receive(ws, 1000);
    for (let i = 0; i < 1000; i++) ws.send("message " + i);
    const got = await done;
    ws.close();
    got.forEach(([text, bin], i) => expect(text === "message " + i && !bin, `message ${i}: ${text}`));
    return "1000 in order";
  },
  async textAndBinary() {
    const ws = await open();
    const bytes = Buffer.from([0xff, 0x00, 0xc0, 0x80]);
    const done = receive(ws, 3);
    ws.send("caf\u00e9");
    ws.send(bytes);
    ws.send(Buffer.from("valid"), { binary: true });
    const [[a, ab], [b, bb], [c, cb]] = await done;
    ws.close();
    expect(a === "caf\u00e9" && !ab, "text came back as " + a);
    expect(bb && Buffer.compare(b, bytes) === 0, "binary came back changed");
    // A binary message is answered in binary, valid UTF-8 or not.
    expect(cb && Buffer.compare(c, Buffer.from("valid")) === 0, "valid UTF-8 binary came back as " + c);
    return "ok";
  },
  async oneMiB() {
    const ws = await open();
    const big = "0123456789abcdef".repeat(65536);
    const done = receive(ws, 2, 20000);
    ws.send(big);
    ws.send("big:" + 8 * 1024 * 1024);
    const [[echo], [reply]] = await done;
    ws.close();
    expect(echo === big, "1 MiB echo differs: " + echo.length);
    expect(reply.length === 8 * 1024 * 1024, "8 MiB reply: " + reply.length);
    return "1 MiB echoed, 8 MiB reply read whole";
  },
  async fragments() {
    const ws = await open();
    const done = receive(ws, 2);
    let pong = null;
    ws.on("pong", (data) => { pong = data.toString(); });
    ws.send("frag", { fin: false });
    ws.ping("between");
    ws.send("men", { fin: false });
    ws.send("ted", { fin: true });
    ws.send("silent");  // an empty reply sends nothing
    ws.send("after");
    const got = await done;
    ws.close();
    expect(got[0][0] === "fragmented", "reassembled " + got[0][0]);
    expect(got[1][0] === "after", "then " + got[1][0]);
    expect(pong === "between", "pong " + pong);
    return "ok";
  },
  async pingPong() {
    const ws = await open();
    const pong = new Promise((resolve) => ws.once("pong", (d) => resolve(d.toString())));
    ws.ping("are you there");
    const got = await Promise.race([pong, sleep(3000).then(() => null)]);
    ws.close();
    expect(got === "are you there", "pong " + got);
    return "ok";
  },
  async closeCodes() {
    const out = [];
    for (const [code, reason] of [[1000, "done"], [4001, "custom"], [undefined, undefined]]) {
      const ws = await open();
      const c = closed(ws);
      ws.close(code, reason);
      const [got] = await c;
      out.push(got);
    }
    // A close without a code is answered without one, which ws reports as 1005.
    expect(JSON.stringify(out) === "[1000,4001,1005]", JSON.stringify(out));
    const ws = await open();
    const c = closed(ws);
    ws.send("raise");  // a handler error answers nothing and keeps the connection
    ws.send("still open");
    const [[text]] = await receive(ws, 1);
    ws.close(1000);
    await c;
    expect(text === "still open", text);
    return JSON.stringify(out);
  },
  async push100() {
    const sockets = await Promise.all(Array.from({ length: 100 }, () => open()));
    let got = Promise.all(sockets.map((ws) => receive(ws, 1)));
    const answer = await (await fetch(`http://127.0.0.1:${port}/push?hello`)).text();
    expect(answer === "100", "push counted " + answer);
    for (const [[text]] of await got) expect(text === "hello", "pushed " + text);
    // From a handler: the push is queued before the handler's own reply.
    got = Promise.all(sockets.map((ws, i) => receive(ws, i === 0 ? 2 : 1)));
    sockets[0].send("push");
    const second = await got;
    for (const ws of sockets) ws.close();
    const first = JSON.stringify(second[0].map(([t]) => t));
    expect(first === '["from a handler","pushed to 100"]', first);
    for (const [[text]] of second.slice(1)) expect(text === "from a handler", text);
    return "100 connections, twice";
  },
  async subprotocol() {
    // The first the client offers that the server speaks; the handler sees it.
    const ws = await open("/", {}, ["x", "chat"]);
    const done = receive(ws, 2);
    ws.send("kind");
    ws.send(Buffer.from("kind"), { binary: true });
    const [[text, tb], [bytes, bb]] = await done;
    ws.close();
    expect(ws.protocol === "chat", "protocol " + ws.protocol);
    expect(text === "false|chat" && !tb, "text kind " + text);
    expect(bb && bytes.toString() === "true|chat", "binary kind " + bytes);
    return ws.protocol;
  },
  async pushBinary() {
    const ws = await open();
    const got = receive(ws, 2);
    const counts = [];
    counts.push(await (await fetch(`http://127.0.0.1:${port}/pushbin?valid`)).text());
    counts.push(await (await fetch(`http://127.0.0.1:${port}/push?valid`)).text());
    const [[a, ab], [b, bb]] = await got;
    ws.close();
    expect(counts.join() === "1,1", "counted " + counts);
    expect(ab && a.toString() === "valid", "push(data, true) came as " + (ab ? "binary " : "text ") + a);
    expect(!bb && b === "valid", "push(data) came as " + (bb ? "binary " : "text ") + b);
    return "binary, then text";
  },
  async longLived() {
    // The server pings every QXHOST_TEST_WS_PING_MS of silence; ws answers
    // them as a browser does, so the connection outlives many idle periods.
    const ws = await open();
    let pings = 0;
    ws.on("ping", () => { pings++; });
    const wait = Number(process.env.QX_LONG_MS || 3000);
    const early = closed(ws, wait + 60000).then(() => "closed");
    const state = await Promise.race([early, sleep(wait).then(() => "open")]);
    expect(state === "open", "closed after " + pings + " pings");
    ws.send("still here");
    const [[text]] = await receive(ws, 1);
    ws.close();
    expect(text === "still here" && pings >= 3, `pings ${pings}, reply ${text}`);
    return `${pings} pings`;
  },
};

let failed = 0;
for (const name of scenarios) {
  try {
    const detail = await run[name]();
    console.log(JSON.stringify({ scenario: name, ok: true, detail }));
  } catch (error) {
    failed++;
    console.log(JSON.stringify({ scenario: name, ok: false, detail: String(error && error.stack || error) }));
  }
}
process.exit(failed ? 1 : 0);
