// Starts the machine's chromium (found on PATH, or CHROMIUM) through
// playwright-core, which downloads no browser of its own.
import { execFileSync } from "node:child_process";
import { chromium } from "playwright-core";

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error("no chromium on PATH (set CHROMIUM)");
}

export function launchChromium() {
  // Playwright passes --no-sandbox itself; the flag here only documents that
  // running as root needs it (QX_CHROMIUM_NO_SANDBOX is set by the test then).
  const rootFlags = process.env.QX_CHROMIUM_NO_SANDBOX ? ["--no-sandbox"] : [];
  return chromium.launch({
    executablePath: findChromium(),
    args: [...rootFlags, "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
}
