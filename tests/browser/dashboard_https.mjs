// Loads the dashboard over https in headless chromium, which takes the test's
// self-signed certificate as a user who accepted it would, and waits until
// the page's live list is open over wss. Prints {"protocol", "live", "sockets"}.
// Usage: node dashboard_https.mjs URL
import { launchChromium } from "./launch_chromium.mjs";

const [url] = process.argv.slice(2);
const browser = await launchChromium();
try {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const sockets = [];
  page.on("websocket", (socket) => sockets.push(socket.url()));
  await page.goto(url);
  await page.getByText("No device has answered yet.").waitFor({ timeout: 10000 });
  await page.waitForFunction(() => document.body.dataset.live === "open", null, { timeout: 10000 });
  const protocol = await page.evaluate(() => location.protocol);
  const live = await page.evaluate(() => document.body.dataset.live);
  console.log(JSON.stringify({ protocol, live, sockets }));
} finally {
  await browser.close();
}
