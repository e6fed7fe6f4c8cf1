// Loads the dashboard in headless chromium, clicks the sweep button and waits
// until the expected devices are listed. Usage:
//   node dashboard.mjs URL SCREENSHOT DEVICEID...
import { execFileSync } from "node:child_process";
import { chromium } from "playwright-core";

const [url, screenshot, ...expected] = process.argv.slice(2);

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error("no chromium on PATH (set CHROMIUM)");
}

// Playwright passes --no-sandbox itself; the flag here only documents that
// running as root needs it (QX_CHROMIUM_NO_SANDBOX is set by the test then).
const rootFlags = process.env.QX_CHROMIUM_NO_SANDBOX ? ["--no-sandbox"] : [];
const browser = await chromium.launch({
  executablePath: findChromium(),
  args: [...rootFlags, "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1000, height: 420 } });
  await page.goto(url);
  await page.getByText("No device has answered yet.").waitFor({ timeout: 10000 });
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
  console.log(JSON.stringify(rows));
} finally {
  await browser.close();
}
