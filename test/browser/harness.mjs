// What the page tests share besides signing in: their settings from the
// environment and the headless Chromium they drive.
import { mkdirSync } from "node:fs";
import { chromium } from "playwright-core";

export function requiredEnv(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} must be set`);
  return v;
}

// Headless Chromium (PELLOMAR_CHROMIUM, default /usr/bin/chromium), once
// the directory for screenshots, `artifacts`, exists.
export async function launchChromium(artifacts) {
  mkdirSync(artifacts, { recursive: true });
  return chromium.launch({
    executablePath: process.env.PELLOMAR_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-dev-shm-usage"],
  });
}
