// What every page test of this folder starts from: its settings from the
// environment (set by the GoogleTest program that runs it) and the one
// headless Chromium it drives.
import { chromium } from "playwright-core";

// The variable's value; a test run without it is a mistake of its runner.
export function requiredEnv(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} must be set`);
  return v;
}

// Headless Chromium (PELLOMAR_CHROMIUM, else the system's), without a
// sandbox and background traffic, so it runs as root in a container.
export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.PELLOMAR_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-dev-shm-usage"],
  });
}
