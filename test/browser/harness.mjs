// What the page tests share besides signing in: their settings from the
// environment, the headless Chromium they drive, and a loopback receiver for
// the console's outbound posts.
import { mkdirSync } from "node:fs";
import { createServer } from "node:http";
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

// An HTTP receiver on a free port of 127.0.0.1 that keeps every request in
// `received` ({url, headers, body}) and answers each with the status that
// `status()` gives at the time. Close it with `server.close()`.
export async function startReceiver(status) {
  const received = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      received.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString() });
      res.writeHead(status()).end();
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, received, port: server.address().port };
}
