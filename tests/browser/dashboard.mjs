// Loads the dashboard in headless chromium, clicks the sweep button and waits
// until the expected devices are listed: the list must arrive over the page's
// WebSocket, without a reload and without reading /api/devices. Then a second
// page whose WebSocket is refused must list them by reading /api/devices.
// Prints {"rows", "live", "fetches", "fallbackFetches"} last. Usage:
//   node dashboard.mjs URL SCREENSHOT DEVICEID...
import { launchChromium } from "./launch_chromium.mjs";

const [url, screenshot, ...expected] = process.argv.slice(2);

const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1000, height: 420 } });
  let fetches = 0;
  page.on("request", (request) => { if (request.url().endsWith("/api/devices")) fetches++; });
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
  await page.screenshot({ path: screenshot });
  const live = await page.evaluate(() => document.body.dataset.live);

  const fallback = await browser.newPage();
  await fallback.routeWebSocket(/.*/, (socket) => socket.close());
  let fallbackFetches = 0;
  fallback.on("request", (request) => { if (request.url().endsWith("/api/devices")) fallbackFetches++; });
  await fallback.goto(url);
  await fallback.waitForFunction(listed, expected, { timeout: 10000 });
  const fallbackLive = await fallback.evaluate(() => document.body.dataset.live);
  console.log(JSON.stringify({ rows, live, fetches, fallbackLive, fallbackFetches }));
} finally {
  await browser.close();
}
