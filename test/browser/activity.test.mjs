// The activity feed in headless Chromium against a running console (started
// by activity_browser_test.cpp on a database server of the test's own,
// which this script stops and starts through PELLOMAR_BROWSER_DB_STOP and
// PELLOMAR_BROWSER_DB_START, JSON arrays of a command and its arguments).
//
// The page's timers run on Playwright's clock, so a turn of the poll is a
// step of that clock and no test waits for three real seconds to pass; the
// answers themselves come over the network in real time.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { launchSetUp, requiredEnv } from "./harness.mjs";
import { signInAs } from "./sign_in.mjs";

const BASE = requiredEnv("PELLOMAR_BROWSER_BASE_URL");
const EMAIL = requiredEnv("PELLOMAR_BROWSER_EMAIL");
const PASSWORD = requiredEnv("PELLOMAR_BROWSER_PASSWORD");
const ARTIFACTS = requiredEnv("PELLOMAR_BROWSER_ARTIFACTS");
const DB_STOP = JSON.parse(requiredEnv("PELLOMAR_BROWSER_DB_STOP"));
const DB_START = JSON.parse(requiredEnv("PELLOMAR_BROWSER_DB_START"));

function run(argv) {
  execFileSync(argv[0], argv.slice(1), { stdio: ["ignore", "ignore", "inherit"] });
}

let browser;
let closeBrowser;
let state;

before(async () => {
  ({ browser, close: closeBrowser, value: state } = await launchSetUp(ARTIFACTS, (b) =>
    signInAs(b, BASE, EMAIL, PASSWORD)));
});

after(async () => {
  if (closeBrowser) await closeBrowser();
});

// The feed's rows as the user reads them.
function rows(page) {
  return page.$$eval("#activity-feed .activity-event", (es) => es.map((e) => ({
    level: [...e.classList].find((c) => c.startsWith("activity-event--")).slice("activity-event--".length),
    badge: e.querySelector(".activity-source-badge").textContent,
    label: e.querySelector(".activity-label").textContent,
    labelMarkup: e.querySelector(".activity-label").children.length,
    detail: e.querySelector(".activity-detail")?.textContent ?? null,
    age: e.querySelector(".activity-time").textContent,
  })));
}

const feedText = (page) => page.textContent("#activity-feed");

// Waits (in real time, bounded) until `cond` holds on this side.
async function until(cond, what, ms = 20000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test("the feed: loading, plain text, source filter, pause, and a database outage it recovers from", { timeout: 240000 },
  async () => {
    const ctx = await browser.newContext({ baseURL: BASE, serviceWorkers: "block",
      storageState: { cookies: state.cookies, origins: [] } });
    await ctx.clock.install({ time: new Date() });
    const page = await ctx.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    const asked = [];
    page.on("request", (r) => { if (new URL(r.url()).pathname === "/admin/activity/events") asked.push(r.url()); });

    // The first answer waits until the page has been seen loading.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let first = true;
    await page.route("**/admin/activity/events*", async (route) => {
      if (first) {
        first = false;
        await held;
      }
      await route.continue();
    });
    await page.goto("/admin/activity");
    assert.equal((await feedText(page)).trim(), "Lade Ereignisse…");
    assert.equal(await page.getAttribute("#activity-feed", "aria-live"), "polite");
    release();
    await page.waitForSelector("#activity-feed .activity-event");
    const since = new URL(asked[0]).searchParams.get("since");
    assert.match(since, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);

    const all = await rows(page);
    const backup = all.find((r) => r.badge === "Backup");
    assert.deepEqual({ ...backup, age: undefined }, { level: "running", badge: "Backup", label: "Backup: <b>fett</b>",
      labelMarkup: 0, detail: null, age: undefined });
    assert.match(backup.age, /^\d+m$/);
    const agent = all.find((r) => r.badge === "Agent");
    assert.equal(agent.level, "warn");
    assert.equal(agent.detail, "nie gesehen");
    assert.ok(all.some((r) => r.badge === "Sofort-Backup" && r.detail === "angefordert von owner@e2e.test"));
    assert.ok(all.some((r) => r.badge === "Admin" && r.label === "Admin-Aktion: users.create" && r.detail === "System"));
    assert.equal(await page.textContent("#activity-count"), `${all.length} Ereignisse`);
    await page.screenshot({ path: path.join(ARTIFACTS, "activity-feed.png"), fullPage: true });

    // The source is chosen in the browser; the choice fetches at once.
    let n = asked.length;
    await page.selectOption("#activity-source", "agent");
    await page.waitForFunction(() => document.querySelectorAll("#activity-feed .activity-event").length === 1);
    assert.deepEqual((await rows(page)).map((r) => r.badge), ["Agent"]);
    assert.equal(await page.textContent("#activity-count"), "1 Ereignisse");
    assert.ok(asked.length > n);
    // A source without events.
    await page.selectOption("#activity-source", "pitr_job");
    await page.waitForFunction(() => document.querySelector("#activity-feed").textContent.includes(
      "Keine Ereignisse im gewählten Zeitraum."));
    assert.equal(await page.textContent("#activity-count"), "0 Ereignisse");
    await page.selectOption("#activity-source", "");
    // The level goes to the server.
    await page.selectOption("#activity-level", "warn");
    await page.waitForFunction(() => document.querySelectorAll("#activity-feed .activity-event").length === 1);
    assert.equal(new URL(asked.at(-1)).searchParams.get("level"), "warn");
    await page.selectOption("#activity-level", "");
    await page.waitForFunction((k) => document.querySelectorAll("#activity-feed .activity-event").length === k,
      all.length);

    // Paused, the turns come and go without a request; resuming asks at once.
    await page.click("#activity-pause");
    assert.equal(await page.getAttribute("#activity-pause", "aria-pressed"), "true");
    assert.equal((await page.textContent("#activity-pause")).trim(), "Fortsetzen");
    assert.equal(await page.getAttribute("#activity-pause", "title"), "Auto-Aktualisierung fortsetzen");
    n = asked.length;
    await page.clock.runFor(10000);
    assert.equal(asked.length, n);
    await page.click("#activity-pause");
    assert.equal(await page.getAttribute("#activity-pause", "aria-pressed"), "false");
    assert.equal((await page.textContent("#activity-pause")).trim(), "Pause");
    await until(() => asked.length > n, "the request on resuming");

    // Running, each turn asks.
    n = asked.length;
    await page.clock.runFor(3000);
    await until(() => asked.length > n, "the request of the next turn");

    // The console's database goes away: the page says so and keeps asking.
    run(DB_STOP);
    try {
      await page.clock.runFor(3000);
      await page.waitForFunction(() => document.querySelector("#activity-feed").textContent.includes(
        "Ereignisse konnten nicht geladen werden. Neuer Versuch folgt automatisch."), null, { timeout: 30000 });
      assert.equal(await page.textContent("#activity-count"), "");
      await page.screenshot({ path: path.join(ARTIFACTS, "activity-feed-error.png"), fullPage: true });
    } finally {
      run(DB_START);
    }
    // Back by itself within a bounded number of turns.
    let back = false;
    for (let turn = 0; turn < 40 && !back; turn++) {
      await page.clock.runFor(3000);
      back = await page.waitForSelector("#activity-feed .activity-event", { timeout: 3000 }).then(() => true,
        () => false);
    }
    assert.ok(back, "the feed did not recover after the database came back");
    assert.deepEqual(errors, []);
    await ctx.close();
  });
