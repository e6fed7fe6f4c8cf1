// Loads the dashboard in headless chromium, clicks the sweep button and waits
// until the expected devices are listed: the list must arrive over the page's
// WebSocket, without a reload and without reading the list over HTTP. The
// ages must then grow on their own. A second sweep must grey out GONE (a
// device that answered the first sweep only) and no other; the silence
// control must hide it alone. Then a second page whose WebSocket is refused
// must list the devices by reading /api/heard.
// The status line must come to count every listed device, pushed with the list.
// Prints {"rows", "live", "fetches", "frames", "figures", "fallbackLive",
// "fallbackFetches", "fallbackFigures"}
// last, frames being what the live page's socket received: [ms since the
// first, type]. Usage:
//   node dashboard.mjs URL SCREENSHOT GONE DEVICEID...
import { launchChromium } from "./launch_chromium.mjs";

const [url, screenshot, gone, ...answering] = process.argv.slice(2);
const expected = [gone, ...answering];
const readsList = (request) => /\/api\/(devices|heard)$/.test(request.url());

const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1000, height: 420 } });
  let fetches = 0;
  page.on("request", (request) => { if (readsList(request)) fetches++; });
  const frames = [];
  let firstFrame = null;
  page.on("websocket", (socket) => socket.on("framereceived", (frame) => {
    const now = Date.now();
    firstFrame ??= now;
    let type = "?";
    try { type = JSON.parse(frame.payload.toString()).type; } catch {}
    frames.push([now - firstFrame, type]);
  }));
  await page.goto(url);
  await page.getByText("No device has answered yet.").waitFor({ timeout: 10000 });
  await page.waitForFunction(() => document.body.dataset.live === "open", null, { timeout: 10000 });
  // Discovery runs over UDP, which may lose a datagram: like a user, sweep
  // again when nothing has shown up after a while (each try is logged).
  const listed = (ids) => {
    const shown = [...document.querySelectorAll("#devices tr.device td:first-child")].map((td) => td.textContent);
    return ids.every((id) => shown.includes(id));
  };
  for (let attempt = 1; ; attempt++) {
    await page.click("#sweep");
    try {
      await page.waitForFunction(listed, expected, { timeout: 5000 });
      console.log(`sweeps: ${attempt}`);
      break;
    } catch (error) {
      if (attempt === 3) throw error;
    }
  }
  const rows = await page.$$eval("#devices tr.device", (trs) =>
    trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
  const figuresShow = (n) => document.getElementById("figures").textContent.includes(` · ${n} devices · `);
  await page.waitForFunction(figuresShow, expected.length, { timeout: 5000 });
  const figures = await page.textContent("#figures");

  // The ages grow between pushes, read from the page as a user sees them.
  const ageOf = (id) => {
    for (const tr of document.querySelectorAll("#devices tr.device"))
      if (tr.cells[0].textContent === id) return parseInt(tr.cells[6].textContent, 10);
    return -1;
  };
  await page.waitForFunction(([f, id]) => eval(f)(id) >= 3, [ageOf.toString(), gone], { timeout: 10000 });

  // A second sweep: every device answers but GONE, which stays listed, greyed out.
  const state = (ids) => ids.map((id) => {
    for (const tr of document.querySelectorAll("#devices tr.device"))
      if (tr.cells[0].textContent === id) return (tr.hidden ? "hidden " : "") + (tr.classList.contains("stale") ? "stale" : "fresh");
    return "missing";
  });
  const stateIs = ([ids, want]) => JSON.stringify(eval(want.f)(ids)) === JSON.stringify(want.states);
  const expectState = async (states, timeout = 5000) =>
    page.waitForFunction(stateIs, [expected, { f: state.toString(), states }], { timeout })
      .catch(async (error) => {
        throw new Error(`${error.message}: ${JSON.stringify(await page.evaluate(
          ([f, ids]) => eval(f)(ids), [state.toString(), expected]))} wanted ${JSON.stringify(states)}`);
      });
  await page.click("#sweep");
  await expectState(["stale", ...answering.map(() => "fresh")]);
  await page.screenshot({ path: screenshot });

  // Silent for more than 2 s: GONE (heard 3 s ago or more) is hidden, the rest are not.
  await page.fill("#silence", "2");
  await expectState(["hidden stale", ...answering.map(() => "fresh")], 1000);
  await page.fill("#silence", "");
  await expectState(["stale", ...answering.map(() => "fresh")], 1000);
  const live = await page.evaluate(() => document.body.dataset.live);

  const fallback = await browser.newPage();
  await fallback.routeWebSocket(/.*/, (socket) => socket.close());
  let fallbackFetches = 0;
  fallback.on("request", (request) => { if (readsList(request)) fallbackFetches++; });
  await fallback.goto(url);
  await fallback.waitForFunction(listed, expected, { timeout: 10000 });
  const fallbackLive = await fallback.evaluate(() => document.body.dataset.live);
  await fallback.waitForFunction(figuresShow, expected.length, { timeout: 10000 });
  const fallbackFigures = await fallback.textContent("#figures");
  console.log(JSON.stringify({ rows, live, fetches, frames, figures, fallbackLive, fallbackFetches,
    fallbackFigures }));
} finally {
  await browser.close();
}
