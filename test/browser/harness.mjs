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

// How headless Chromium (PELLOMAR_CHROMIUM, default /usr/bin/chromium)
// starts. The machine has no GPU: without --disable-gpu Chromium still
// starts a GPU process and falls back only when that fails, which on a
// loaded machine can stall the browser's own calls.
const launchOptions = () => ({
  executablePath: process.env.PELLOMAR_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"],
});

// Chromium, once the directory for screenshots, `artifacts`, exists,
// behind a browser server of its own, so that a browser whose calls stall
// can be killed (`kill()`); closing the browser stops its server.
async function launchKillable(artifacts) {
  mkdirSync(artifacts, { recursive: true });
  const server = await chromium.launchServer(launchOptions());
  const kill = () => server.process().kill("SIGKILL");
  try {
    const browser = await chromium.connect(server.wsEndpoint());
    browser.on("disconnected", () => server.close().catch(kill));
    return { browser, kill };
  } catch (err) {
    kill();
    throw err;
  }
}

// `work()` bounded by `ms`: the browser calls that have no deadline of
// their own (new contexts, storage state, closing a context) would
// otherwise hold a file until its whole budget is spent, with nothing on
// the output to say where.
async function within(ms, what, work) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms / 1000} s`)), ms);
  });
  try {
    return await Promise.race([work(), late]);
  } finally {
    clearTimeout(timer);
  }
}

// A Chromium on which `setUp(browser)` (signing in, creating users) has
// succeeded within `ms`: { browser, close, value } with what `setUp`
// returned; `close()` closes the browser within a minute and kills one
// that does not close.
// A browser that fails or stalls there is killed and a new one tries
// again, up to `attempts` times; `setUp` must therefore be safe to repeat
// against what an earlier try left on the console.
export async function launchSetUp(artifacts, setUp, { attempts = 2, ms = 240000 } = {}) {
  for (let attempt = 1; ; attempt++) {
    let kill = null;
    try {
      // The launch has a deadline of its own.
      const launched = await launchKillable(artifacts);
      kill = launched.kill;
      const value = await within(ms, "setting up the browser", () => setUp(launched.browser));
      const close = () => within(60000, "closing Chromium", () => launched.browser.close()).catch(kill);
      return { browser: launched.browser, close, value };
    } catch (err) {
      kill?.();
      if (attempt >= attempts) throw err;
      console.error(`# ${err.message}; a new Chromium tries again (${attempt + 1} of ${attempts})`);
    }
  }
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
