// Page tests of the console's web shell in headless Chromium, against a
// running console (started by shell_browser_test.cpp, which signs nothing
// in: this script signs in through the real login page and sets up the
// second factor the way a user would, with oathtool as the authenticator).
//
// The shell pages that exist (the audit page) are tested as served. Pages
// and JSON routes that the console does not serve yet (the database list,
// the status strip, run status) are stubbed with page.route, with the real
// style sheet and scripts from the console. Time-driven behaviour runs on
// Playwright's fake clock, so no test waits for real time to pass.
//
// Environment: PELLOMAR_BROWSER_BASE_URL, PELLOMAR_BROWSER_EMAIL,
// PELLOMAR_BROWSER_PASSWORD, PELLOMAR_BROWSER_ARTIFACTS (screenshots),
// PELLOMAR_CHROMIUM (default /usr/bin/chromium).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launchSetUp, requiredEnv } from "./harness.mjs";
import { createUsers, signInAs } from "./sign_in.mjs";

const BASE = requiredEnv("PELLOMAR_BROWSER_BASE_URL");
const EMAIL = requiredEnv("PELLOMAR_BROWSER_EMAIL");
const PASSWORD = requiredEnv("PELLOMAR_BROWSER_PASSWORD");
const ARTIFACTS = requiredEnv("PELLOMAR_BROWSER_ARTIFACTS");
const START = new Date("2026-12-15T10:00:00Z");
// No test may hang the run: each has a minute.
const it = (name, fn) => test(name, { timeout: 60000 }, fn);

let browser;
let closeBrowser;
let signedIn; // storage state of a signed-in browser
const ROLE_PASSWORD = "Rollen-Passwort-2026";
const accounts = {}; // role -> storage state of a signed-in browser

before(async () => {
  ({ browser, close: closeBrowser } = await launchSetUp(ARTIFACTS, async (b) => {
    browser = b; // signIn() signs in on the browser of this try
    signedIn = await signIn();
    // The accounts of "pages as a new user meets them", made here: a hook of
    // that suite would run while earlier suites' pages are still open, and
    // such a run was seen to hang the file under load.
    await createUsers(b, BASE, signedIn, ["operator", "viewer"], ROLE_PASSWORD);
    // The operator is there to be met by the users page; only the viewer
    // opens pages of its own (the walk signs every role in).
    accounts.owner = signedIn;
    accounts.viewer = await signIn("viewer@browser.test", ROLE_PASSWORD);
  }));
});

after(async () => {
  if (closeBrowser) await closeBrowser();
});

// Signs in through the login page (sign_in.mjs); the storage state of the
// signed-in browser.
async function signIn(email = EMAIL, password = PASSWORD) {
  return signInAs(browser, BASE, email, password);
}

// A signed-in page. Service workers are blocked unless asked for, so that
// page.route sees every request; `clock` installs the fake clock before the
// first script runs.
async function openPage({ clock = false, sw = false, viewport = { width: 1280, height: 800 }, timezoneId,
  state = signedIn, locale = "de" } = {}) {
  const ctx = await browser.newContext({
    baseURL: BASE,
    viewport,
    timezoneId,
    serviceWorkers: sw ? "allow" : "block",
    storageState: { cookies: state.cookies, origins: [] },
  });
  // The interface language as the console reads it: the lang cookie.
  if (locale !== "de") await ctx.addCookies([{ name: "lang", value: locale, url: BASE }]);
  if (clock) {
    // Paused from the start: timers fire only when a test moves the clock.
    await ctx.clock.install({ time: START });
    await ctx.clock.pauseAt(new Date(START.getTime() + 1000));
  }
  const page = await ctx.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  page.errors = errors;
  return { ctx, page };
}

function json(route, body, status = 200) {
  return route.fulfill({ status, contentType: "application/json; charset=utf-8", body: JSON.stringify(body) });
}

// A page of the shell's look that loads the console's real style sheet and
// script; `body` is the page content, `bar` the top bar's.
function fixture(body, scripts = ["/static/app.js"], bar = `<nav id="fixture-bar"></nav>`) {
  return `<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"><title>Fixture</title>
<link rel="stylesheet" href="/static/tokens.css"></head><body>
<div class="app-layout"><div class="app-main"><header class="app-topbar">${bar}</header>
<main class="app-content">${body}</main></div></div>
${scripts.map((s) => `<script src="${s}" defer></script>`).join("\n")}
</body></html>`;
}

async function serveFixture(page, url, html) {
  await page.route(url, (route) => route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html }));
}

// Sets what document.hidden reports and tells the page, as a tab switch does.
async function setHidden(page, hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

// One round trip through the page's network stack: answers that arrived
// before it have been handed to their scripts when it returns.
async function settle(page) {
  await page.evaluate(() => fetch("/static/icon.svg", { cache: "no-store" }).then((r) => r.text()));
}

const strip = {
  agents: { online: 3, total: 4, tone: "yellow" },
  backups: { running: 2 },
  failed: { count: 1 },
  recovery: { age: "3 Std.", tone: "green" },
};

// ---------------------------------------------------------------------------

describe("shell page", () => {
  it("theme cycles system, dark, light and back, remembered across reloads", async () => {
    const { ctx, page } = await openPage();
    await page.route("**/admin/status-strip", (r) => json(r, strip));
    await page.goto("/admin/audit");
    const root = () => page.evaluate(() => ({
      theme: document.documentElement.getAttribute("data-theme"),
      stored: localStorage.getItem("pellomar-theme"),
      icon: document.querySelector("#theme-toggle .theme-toggle-icon").textContent,
      bg: getComputedStyle(document.documentElement).getPropertyValue("--bg").trim(),
    }));
    assert.deepEqual(await root(), { theme: null, stored: null, icon: "\u263C", bg: "#F4F6F8" });

    await page.click("#theme-toggle");
    assert.deepEqual(await root(), { theme: "dark", stored: "dark", icon: "\u263E", bg: "#0b1117" });
    await page.reload();
    assert.deepEqual(await root(), { theme: "dark", stored: "dark", icon: "\u263E", bg: "#0b1117" });
    await page.screenshot({ path: path.join(ARTIFACTS, "shell-dark.png") });

    await page.click("#theme-toggle");
    assert.deepEqual(await root(), { theme: "light", stored: "light", icon: "\u2600", bg: "#F4F6F8" });
    await page.reload();
    assert.equal((await root()).theme, "light");
    await page.screenshot({ path: path.join(ARTIFACTS, "shell-light.png") });

    // The third press follows the system again and forgets the choice.
    await page.click("#theme-toggle");
    assert.deepEqual(await root(), { theme: null, stored: null, icon: "\u263C", bg: "#F4F6F8" });
    await page.reload();
    assert.equal((await root()).theme, null);

    // Following the system: a dark system gives the dark tokens, unless the
    // page forces light.
    await page.emulateMedia({ colorScheme: "dark" });
    assert.equal((await root()).bg, "#0b1117");
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
    assert.equal((await root()).bg, "#F4F6F8");
    await ctx.close();
  });

  it("accent colours have light and dark variants", async () => {
    const { ctx, page } = await openPage();
    await page.goto("/admin/audit");
    const accent = (theme, accentName) => page.evaluate(([t, a]) => {
      const r = document.documentElement;
      if (t) r.setAttribute("data-theme", t); else r.removeAttribute("data-theme");
      if (a) r.setAttribute("data-accent", a); else r.removeAttribute("data-accent");
      return getComputedStyle(r).getPropertyValue("--accent").trim();
    }, [theme, accentName]);
    assert.equal(await accent("light", null), "#0b7a4b");
    assert.equal(await accent("dark", null), "#4cc38a");
    assert.equal(await accent("light", "green"), "#0b7a4b");
    assert.equal(await accent("light", "blue"), "#0860a8");
    assert.equal(await accent("dark", "blue"), "#79c0ff");
    assert.equal(await accent("dark", "rose"), "#f48fb1");
    await page.emulateMedia({ colorScheme: "dark" });
    assert.equal(await accent(null, "violet"), "#bc8cff");
    assert.equal(await accent("light", "violet"), "#6e40c9");
    await ctx.close();
  });

  it("sidebar collapse is remembered across reloads", async () => {
    const { ctx, page } = await openPage();
    await page.goto("/admin/audit");
    const state = () => page.evaluate(() => ({
      collapsed: document.documentElement.classList.contains("sidebar-collapsed"),
      expanded: document.getElementById("sidebar-toggle").getAttribute("aria-expanded"),
      stored: localStorage.getItem("pellomar-sidebar"),
      width: Math.round(document.getElementById("app-sidebar").getBoundingClientRect().width),
      labelShown: getComputedStyle(document.querySelector(".nav-label")).display !== "none",
    }));
    assert.deepEqual(await state(), { collapsed: false, expanded: "true", stored: null, width: 240, labelShown: true });
    await page.click("#sidebar-toggle");
    await page.waitForFunction(() => Math.round(document.getElementById("app-sidebar").getBoundingClientRect().width) === 64);
    assert.deepEqual(await state(), { collapsed: true, expanded: "false", stored: "collapsed", width: 64, labelShown: false });
    await page.reload();
    assert.deepEqual(await state(), { collapsed: true, expanded: "false", stored: "collapsed", width: 64, labelShown: false });
    await page.screenshot({ path: path.join(ARTIFACTS, "shell-collapsed.png") });
    await page.click("#sidebar-toggle");
    await page.reload();
    assert.deepEqual(await state(), { collapsed: false, expanded: "true", stored: null, width: 240, labelShown: true });
    await ctx.close();
  });

  it("navigation groups: the active page's group stays open, others follow the stored state", async () => {
    const { ctx, page } = await openPage();
    await page.goto("/admin/audit");
    await page.evaluate(() => {
      localStorage.setItem("pellomar-nav-nachweise", "collapsed");
      localStorage.setItem("pellomar-nav-einstellungen", "collapsed");
    });
    await page.reload();
    const group = (key) => page.evaluate((k) => ({
      closed: document.getElementById("nav-group-" + k).classList.contains("nav-group-collapsed"),
      hidden: document.getElementById("nav-group-" + k + "-body").hidden,
      stored: localStorage.getItem("pellomar-nav-" + k),
    }), key);
    // "Audit" is the active entry, so its group opens whatever was stored.
    assert.deepEqual(await group("nachweise"), { closed: false, hidden: false, stored: "collapsed" });
    assert.deepEqual(await group("einstellungen"), { closed: true, hidden: true, stored: "collapsed" });
    assert.deepEqual(await group("betrieb"), { closed: false, hidden: false, stored: null });

    await page.click("#nav-group-einstellungen");
    assert.deepEqual(await group("einstellungen"), { closed: false, hidden: false, stored: "expanded" });
    await page.click("#nav-group-betrieb");
    assert.deepEqual(await group("betrieb"), { closed: true, hidden: true, stored: "collapsed" });
    await page.reload();
    assert.equal((await group("betrieb")).hidden, true);
    assert.equal((await group("einstellungen")).hidden, false);
    await ctx.close();
  });

  it("narrow screens: the menu starts closed and the button opens it", async () => {
    const { ctx, page } = await openPage({ viewport: { width: 600, height: 900 } });
    await page.goto("/admin/audit");
    assert.equal(await page.isVisible(".app-nav"), false);
    assert.equal(await page.isVisible("#sidebar-toggle"), false);
    await page.click("#mobile-nav-toggle");
    assert.equal(await page.getAttribute("#mobile-nav-toggle", "aria-expanded"), "true");
    assert.equal(await page.isVisible(".app-nav a[href='/admin/audit']"), true);
    await page.click("#mobile-nav-toggle");
    assert.equal(await page.isVisible(".app-nav"), false);
    await ctx.close();
  });
});

// ---------------------------------------------------------------------------

describe("status strip", () => {
  it("every page of a console that serves the strip's route reads it", async () => {
    const { ctx, page } = await openPage({ clock: true });
    let reads = 0;
    await page.route("**/admin/status-strip", (route) => { reads++; return json(route, strip); });
    try {
      await page.goto("/admin/audit");
      assert.equal(await page.getAttribute("#status-strip", "data-src"), "/admin/status-strip");
      await page.clock.runFor(60000);
      await settle(page);
      assert.ok(reads >= 1, `the strip was read ${reads} times`);
    } finally {
      await ctx.close();
    }
  });

  it("draws the members present, turns grey on a failed read, polls only while visible", async () => {
    const { ctx, page } = await openPage({ clock: true });
    // The strip as the top bar draws it where its route is served.
    await serveFixture(page, "**/admin/fixture/strip", fixture("<p>Inhalt</p>", ["/static/app.js"],
      `<nav id="status-strip" class="status-strip" role="navigation" aria-label="Systemstatus" data-src="/admin/status-strip"></nav>`));
    const answers = [];
    let reads = 0;
    await page.route("**/admin/status-strip", (route) => {
      reads++;
      assert.equal(route.request().headers().accept, "application/json");
      const next = answers.shift() || { status: 200, body: strip };
      return json(route, next.body, next.status);
    });
    const items = () => page.$$eval("#status-strip .status-strip-item", (as) => as.map((a) => ({
      href: a.getAttribute("href"),
      cls: a.className,
      label: a.getAttribute("aria-label"),
      title: a.title,
      count: a.querySelector(".status-strip-count") ? a.querySelector(".status-strip-count").textContent : null,
      dots: !!a.querySelector(".run-dots"),
    })));

    await page.goto("/admin/fixture/strip");
    await page.waitForSelector("#status-strip .status-strip-item");
    assert.deepEqual(await items(), [
      { href: "/admin/agents", cls: "status-strip-item status-strip--yellow", label: "Agents: 3 von 4 online",
        title: "3 von 4 Agents online", count: "3/4", dots: false },
      { href: "/admin/jobs", cls: "status-strip-item status-strip--green", label: "Laufende Jobs: 2",
        title: "2 Jobs läuft", count: "2", dots: true },
      { href: "/admin/jobs", cls: "status-strip-item status-strip--red", label: "Fehlgeschlagene Jobs (24h): 1",
        title: "1 Job in den letzten 24 Stunden fehlgeschlagen", count: "1", dots: false },
      { href: "/admin/recoverability", cls: "status-strip-item status-strip--green", label: "Ältestes Backup: 3 Std.",
        title: "Ältestes Backup: 3 Std.", count: null, dots: false },
    ]);
    assert.equal(reads, 1);

    // A failed read keeps the items but greys them.
    answers.push({ status: 500, body: { error: "Status konnte nicht geladen werden." } });
    const failedRead = page.waitForResponse("**/admin/status-strip");
    await page.clock.runFor(20000);
    await failedRead;
    await page.waitForFunction(() => document.querySelectorAll("#status-strip .status-strip--grey").length === 4);
    assert.equal(reads, 2);

    // Without backups and failed, and with nothing running, two items remain.
    answers.push({ status: 200, body: { agents: { online: 1, total: 1, tone: "green" }, backups: { running: 0 },
      recovery: { age: "2 Tage", tone: "red" } } });
    await page.clock.runFor(20000);
    await page.waitForFunction(() => document.querySelectorAll("#status-strip .status-strip-item").length === 2);
    assert.deepEqual((await items()).map((i) => [i.label, i.cls]), [
      ["Agents: 1 von 1 online", "status-strip-item status-strip--green"],
      ["Ältestes Backup: 2 Tage", "status-strip-item status-strip--red"],
    ]);
    assert.equal(reads, 3);

    // Hidden: the ticks pass without reading; visible again: read at once.
    await setHidden(page, true);
    await page.clock.runFor(60000);
    await settle(page);
    assert.equal(reads, 3);
    const onReturn = page.waitForResponse("**/admin/status-strip");
    await setHidden(page, false);
    await onReturn;
    assert.equal(reads, 4);
    assert.deepEqual(page.errors, []);
    await ctx.close();
  });

  it("asks again 20 s after a read ends, never while one is under way", async () => {
    const { ctx, page } = await openPage({ clock: true });
    await serveFixture(page, "**/admin/fixture/strip-slow", fixture("<p>Inhalt</p>", ["/static/app.js"],
      `<nav id="status-strip" class="status-strip" role="navigation" aria-label="Systemstatus" data-src="/admin/status-strip"></nav>`));
    let reads = 0;
    let release = null;
    await page.route("**/admin/status-strip", async (route) => {
      reads++;
      if (reads === 2) await new Promise((resolve) => { release = resolve; });
      return json(route, strip);
    });
    try {
      await page.goto("/admin/fixture/strip-slow");
      await page.waitForSelector("#status-strip .status-strip-item");
      assert.equal(reads, 1);
      // The second read hangs: however long, no third one starts meanwhile.
      await page.clock.runFor(20000);
      while (!release) await settle(page);
      await page.clock.runFor(60000);
      await settle(page);
      assert.equal(reads, 2);
      // Once it ends, the next is due 20 s later, not before.
      release();
      await settle(page);
      await page.clock.runFor(19000);
      await settle(page);
      assert.equal(reads, 2);
      const third = page.waitForResponse("**/admin/status-strip");
      await page.clock.runFor(1000);
      await third;
      assert.equal(reads, 3);
      assert.deepEqual(page.errors, []);
    } finally {
      await ctx.close();
    }
  });
});

// ---------------------------------------------------------------------------

const DATABASES = `
<table class="table"><tbody>
${["db1", "db2", "db3", "db4", "db5", "db6", "db7", "db8", "db9"].map((id) => `
<tr><td>${id}</td><td><span class="run-indicator" data-run-for="${id}" hidden></span></td>
<td><form method="post" action="/admin/jobs/trigger" data-backup-now id="now-${id}">
<input type="hidden" name="csrf" value="tok-1"><input type="hidden" name="database_id" value="${id}">
<input type="hidden" name="job_type" value="backup_now"><button type="submit" class="btn btn-sm">Backup jetzt</button>
</form></td></tr>`).join("")}
</tbody></table>`;

function secondsAgo(page, s) {
  return page.evaluate((n) => new Date(Date.now() - n * 1000).toISOString(), s);
}

async function pill(page, id) {
  return page.$eval(`[data-run-for="${id}"]`, (n) => ({
    hidden: n.hidden,
    text: n.textContent,
    cls: n.firstElementChild ? n.firstElementChild.className : "",
    title: n.firstElementChild ? n.firstElementChild.title : "",
    dots: !!n.querySelector(".run-dots"),
    spinner: !!n.querySelector(".run-spinner"),
    markup: n.querySelectorAll("img, b").length,
  }));
}

describe("run indicators", () => {
  it("one pill per state; finished runs show briefly; polling stops when nothing runs", async () => {
    const { ctx, page } = await openPage({ clock: true });
    await serveFixture(page, "**/admin/databases", fixture(DATABASES));
    const queue = [];
    let reads = 0;
    await page.route("**/admin/databases/run-status", async (route) => {
      reads++;
      assert.equal(route.request().headers().accept, "application/json");
      return json(route, { databases: await queue.shift()() });
    });
    queue.push(async () => [
      { database_id: "db1", kind: "backup_now", state: "pending" },
      { database_id: "db2", kind: "drill", state: "claimed", claimed_at: await secondsAgo(page, 125) },
      { database_id: "db3", kind: "backup_now", state: "completed", completed_at: await secondsAgo(page, 2) },
      { database_id: "db4", kind: "backup_now", state: "completed", completed_at: await secondsAgo(page, 10) },
      { database_id: "db5", kind: "restore_test", state: "failed", completed_at: await secondsAgo(page, 1),
        error: "<img src=x onerror=alert(1)><b>disk full</b>" },
      { database_id: "db6", kind: "pitr_restore", state: "stale" },
      { database_id: "db7", kind: "backup_now", state: "none" },
      { database_id: "db8", kind: "restore_to_db", state: "timed_out" },
      { database_id: "db9", kind: "mysql_pitr", state: "claimed", claimed_at: await secondsAgo(page, 45) },
    ]);
    await page.goto("/admin/databases");
    await page.waitForFunction(() => !document.querySelector('[data-run-for="db1"]').hidden);

    assert.deepEqual(await pill(page, "db1"), { hidden: false, text: "Angefordert", cls: "pill pill-info run-pill",
      title: "", dots: true, spinner: false, markup: 0 });
    assert.deepEqual(await pill(page, "db2"), { hidden: false, text: "Drill · Läuft2m 5s", cls: "pill pill-info run-pill",
      title: "", dots: true, spinner: true, markup: 0 });
    assert.equal((await pill(page, "db3")).text, "Fertig");
    assert.equal((await pill(page, "db3")).cls, "pill pill-success run-pill");
    assert.equal((await pill(page, "db4")).hidden, true);
    // The agent's error text is a tooltip and plain text, never markup.
    assert.deepEqual(await pill(page, "db5"), { hidden: false, text: "Restore-Test · Fehler", cls: "pill pill-danger run-pill",
      title: "<img src=x onerror=alert(1)><b>disk full</b>", dots: false, spinner: false, markup: 0 });
    assert.deepEqual([(await pill(page, "db6")).text, (await pill(page, "db6")).cls], ["PITR · Hängt?", "pill pill-warning run-pill"]);
    assert.equal((await pill(page, "db7")).hidden, true);
    assert.equal((await pill(page, "db8")).hidden, true, "an undated finished run is not shown");
    assert.equal((await pill(page, "db9")).text, "PITR · Läuft45s");
    assert.equal(reads, 1);

    // 2.5 s on, the next read; 3 s after it was drawn, "Fertig" is gone.
    queue.push(async () => [
      { database_id: "db1", kind: "backup_now", state: "completed", completed_at: await secondsAgo(page, 1) },
      { database_id: "db3", kind: "backup_now", state: "completed", completed_at: await secondsAgo(page, 4.5) },
    ]);
    await page.clock.runFor(2500);
    await page.waitForFunction(() => document.querySelector('[data-run-for="db1"]').textContent === "Fertig");
    assert.equal(reads, 2);
    await page.clock.runFor(600);
    assert.equal((await pill(page, "db3")).hidden, true);
    assert.equal((await pill(page, "db2")).hidden, true, "an entry that is gone from the answer is hidden");
    await page.clock.runFor(3000);
    assert.equal((await pill(page, "db1")).hidden, true);

    // Nothing pending or claimed in the last answer: no further reads.
    await page.clock.runFor(20000);
    await settle(page);
    assert.equal(reads, 2);
    assert.deepEqual(page.errors, []);
    await ctx.close();
  });

  it("polling pauses while the tab is hidden and retries a failed read", async () => {
    const { ctx, page } = await openPage({ clock: true });
    await serveFixture(page, "**/admin/databases", fixture(DATABASES));
    let reads = 0;
    let fail = false;
    await page.route("**/admin/databases/run-status", (route) => {
      reads++;
      if (fail) return json(route, { error: "Status konnte nicht geladen werden." }, 500);
      return json(route, { databases: [{ database_id: "db1", kind: "backup_now", state: "pending" }] });
    });
    await page.goto("/admin/databases");
    await page.waitForFunction(() => !document.querySelector('[data-run-for="db1"]').hidden);
    assert.equal(reads, 1);

    await setHidden(page, true);
    await page.clock.runFor(10000);
    await settle(page);
    assert.equal(reads, 1);
    await setHidden(page, false);
    let next = page.waitForResponse("**/admin/databases/run-status");
    await page.clock.runFor(2500);
    await next;
    assert.equal(reads, 2);

    // A failed read keeps the drawing and is tried again on the next tick.
    fail = true;
    next = page.waitForResponse("**/admin/databases/run-status");
    await page.clock.runFor(2500);
    await next;
    await settle(page);
    assert.equal((await pill(page, "db1")).text, "Angefordert");
    fail = false;
    next = page.waitForResponse("**/admin/databases/run-status");
    await page.clock.runFor(2500);
    await next;
    assert.equal(reads, 4);
    await ctx.close();
  });

  it("Backup jetzt: the pending pill survives an older poll, and the trigger posts the form", async () => {
    const { ctx, page } = await openPage({ clock: true });
    await serveFixture(page, "**/admin/databases", fixture(DATABASES));
    const held = [];
    await page.route("**/admin/databases/run-status", (route) => { held.push(route); });
    let trigger = null;
    await page.route("**/admin/jobs/trigger", (route) => { trigger = route; });
    await page.goto("/admin/databases");

    // The first read: db1 running, so polling goes on.
    while (held.length < 1) await settle(page);
    await json(held.shift(), { databases: [{ database_id: "db1", kind: "backup_now", state: "claimed",
      claimed_at: await secondsAgo(page, 3) }] });
    await page.waitForFunction(() => !document.querySelector('[data-run-for="db1"]').hidden);

    // The second read starts and hangs.
    const second = page.waitForRequest("**/admin/databases/run-status");
    await page.clock.runFor(2500);
    await second;
    while (held.length < 1) await settle(page);
    const older = held.shift();

    // "Backup jetzt" for db2: the pending pill is drawn before any answer.
    await page.click("#now-db2 button");
    assert.equal((await pill(page, "db2")).text, "Angefordert");
    while (!trigger) await settle(page);
    assert.equal(trigger.request().method(), "POST");
    assert.equal(trigger.request().headers()["content-type"], "application/x-www-form-urlencoded");
    assert.equal(trigger.request().postData(), "csrf=tok-1&database_id=db2&job_type=backup_now");

    // The older read answers now, without db2: its answer is out of date.
    const olderDone = page.waitForEvent("requestfinished", (r) => r.url().endsWith("/admin/databases/run-status"));
    await json(older, { databases: [{ database_id: "db1", kind: "backup_now", state: "claimed",
      claimed_at: await secondsAgo(page, 5) }] });
    await olderDone;
    await settle(page);
    assert.equal((await pill(page, "db2")).text, "Angefordert");

    // The trigger succeeds: polling starts again at once and draws db2.
    const restarted = page.waitForRequest("**/admin/databases/run-status");
    await trigger.fulfill({ status: 200, contentType: "text/html", body: "<html><body>Jobs</body></html>" });
    await restarted;
    while (held.length < 1) await settle(page);
    await json(held.shift(), { databases: [
      { database_id: "db1", kind: "backup_now", state: "claimed", claimed_at: await secondsAgo(page, 5) },
      { database_id: "db2", kind: "backup_now", state: "claimed", claimed_at: await secondsAgo(page, 0) },
    ] });
    await page.waitForFunction(() => document.querySelector('[data-run-for="db2"]').textContent.startsWith("Läuft"));
    assert.equal(page.url(), BASE + "/admin/databases", "the browser did not submit the form itself");
    assert.deepEqual(page.errors, []);
    await ctx.close();
  });

  it("a refused or failed trigger removes the pill and shows a danger toast", async () => {
    const { ctx, page } = await openPage({ clock: true });
    await serveFixture(page, "**/admin/databases", fixture(DATABASES));
    await page.route("**/admin/databases/run-status", (route) => json(route, { databases: [] }));
    let answer = "refused";
    await page.route("**/admin/jobs/trigger", (route) => {
      if (answer === "refused") {
        return route.fulfill({ status: 409, contentType: "text/html; charset=utf-8",
          body: "<html><body><div class='card'><h2 class='card-title'>Für diese Datenbank läuft bereits ein Backup</h2></div></body></html>" });
      }
      if (answer === "plain") return route.fulfill({ status: 500, contentType: "text/plain", body: "boom" });
      return route.abort("connectionrefused");
    });
    await page.goto("/admin/databases");
    const toasts = () => page.$$eval(".app-content > .toast", (ts) => ts.map((t) => [t.className, t.querySelector(".toast-message").textContent]));

    await page.click("#now-db3 button");
    await page.waitForSelector(".app-content > .toast");
    assert.deepEqual(await toasts(), [["toast toast-danger", "Für diese Datenbank läuft bereits ein Backup"]]);
    assert.equal((await pill(page, "db3")).hidden, true);

    answer = "plain";
    await page.click("#now-db4 button");
    await page.waitForFunction(() => document.querySelectorAll(".app-content > .toast").length === 2);
    answer = "network";
    await page.click("#now-db5 button");
    await page.waitForFunction(() => document.querySelectorAll(".app-content > .toast").length === 3);
    // The newest toast is on top; both fall back to the same text.
    assert.deepEqual((await toasts()).map((t) => t[1]), [
      "Sofort-Backup konnte nicht angefordert werden.",
      "Sofort-Backup konnte nicht angefordert werden.",
      "Für diese Datenbank läuft bereits ein Backup",
    ]);
    assert.equal((await pill(page, "db5")).hidden, true);

    // A toast's close button removes it.
    await page.click(".app-content > .toast:first-child [data-dismiss]");
    assert.equal((await toasts()).length, 2);
    await ctx.close();
  });
});

// ---------------------------------------------------------------------------

describe("confirmation dialog and forms", () => {
  const DANGER = `
<section class="card"><h2 class="card-title">Gefahr</h2>
<form method="post" action="/admin/fixture/delete" id="danger">
<input type="hidden" name="csrf" value="tok-2">
<button type="submit" class="btn btn-danger" data-confirm="Benutzer wirklich löschen?">Löschen</button>
</form>
<form method="post" action="/admin/fixture/named" id="named">
<button type="submit" class="btn" name="action" value="disable">Deaktivieren</button>
</form>
</section>`;

  it("a dangerous form asks first; cancel, backdrop and Escape do nothing; confirm submits once", async () => {
    const { ctx, page } = await openPage();
    await serveFixture(page, "**/admin/fixture/confirm", fixture(DANGER));
    const posts = [];
    // 204: the browser stays on the page, as it does while a slow answer is
    // under way, so the marks of the first submission can be seen.
    await page.route("**/admin/fixture/delete", (route) => {
      posts.push(route.request().postData());
      return route.fulfill({ status: 204 });
    });
    await page.goto("/admin/fixture/confirm");
    const dialogOpen = () => page.isVisible("[role=alertdialog]");

    await page.click("#danger button");
    assert.equal(await dialogOpen(), true);
    assert.equal(await page.textContent("[role=alertdialog] h2"), "Bestätigen");
    assert.equal(await page.textContent("[role=alertdialog] p"), "Benutzer wirklich löschen?");
    assert.deepEqual(await page.$$eval("[role=alertdialog] button", (bs) => bs.map((b) => [b.textContent, b.className])),
      [["Abbrechen", "btn btn-secondary"], ["Bestätigen", "btn btn-danger"]]);
    const focused = () => page.evaluate(() => document.activeElement.textContent);
    assert.equal(await focused(), "Abbrechen");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "Bestätigen");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "Abbrechen");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(), "Bestätigen");
    await page.keyboard.press("Escape");
    assert.equal(await dialogOpen(), false);

    await page.click("#danger button");
    await page.mouse.click(5, 5); // the dark backdrop outside the box
    assert.equal(await dialogOpen(), false);
    await page.click("#danger button");
    await page.click("[role=alertdialog] .btn-secondary");
    assert.equal(await dialogOpen(), false);
    assert.equal(await page.$$eval(".dialog-backdrop", (d) => d.length), 1, "the dialog is built once and reused");
    assert.deepEqual(posts, []);

    await page.click("#danger button");
    await page.click("[role=alertdialog] .btn-danger");
    while (posts.length === 0) await settle(page);
    assert.deepEqual(posts, ["csrf=tok-2"]);
    assert.equal(await dialogOpen(), false);
    // The first submission marks the form and makes its button busy; a
    // second one is cancelled.
    assert.equal(await page.getAttribute("#danger", "data-submitting"), "1");
    assert.equal(await page.$eval("#danger button", (b) => [b.disabled, b.getAttribute("aria-busy")].join()), "true,true");
    await page.$eval("#danger", (f) => f.requestSubmit());
    await settle(page);
    await settle(page);
    assert.deepEqual(posts, ["csrf=tok-2"]);
    await ctx.close();
  });

  it("a named submit button is left enabled, so its value is sent", async () => {
    const { ctx, page } = await openPage();
    await serveFixture(page, "**/admin/fixture/confirm", fixture(DANGER));
    let body = null;
    await page.route("**/admin/fixture/named", (route) => {
      body = route.request().postData();
      return route.fulfill({ status: 204 });
    });
    await page.goto("/admin/fixture/confirm");
    await page.click("#named button");
    while (body === null) await settle(page);
    assert.equal(body, "action=disable");
    assert.equal(await page.$eval("#named button", (b) => b.disabled), false);
    await ctx.close();
  });
});

// ---------------------------------------------------------------------------

describe("tables", () => {
  const TABLE = `
<section class="card">
<input type="search" data-table-search id="search">
<label><input type="checkbox" data-filter-toggle="unverified" id="unverified"> Nur ungeprüfte</label>
<table class="table js-sortable" id="t">
<thead><tr><th data-sort-key="name">Name</th><th data-sort-key="size" data-sort-type="number">Größe</th><th>Notiz</th></tr></thead>
<tbody>
<tr data-verified="1"><td data-searchable>Zebra</td><td data-sort="300">300 B</td><td>alpha</td></tr>
<tr><td data-searchable>äpfel</td><td data-sort="">—</td><td>beta</td></tr>
<tr data-verified="1"><td data-searchable>Apfel 10</td><td data-sort="20">20 B</td><td>gamma</td></tr>
<tr><td data-searchable>apfel 9</td><td data-sort="1000">1 KB</td><td>zebra</td></tr>
<tr><td data-searchable>Birne</td><td>5</td><td>delta</td></tr>
</tbody></table>
<form method="get" action="/admin/fixture/table"><select class="history-filter-select" name="status" id="history">
<option value="">Alle</option><option value="failed">Fehlgeschlagen</option></select></form></section>`;

  it("sorting by text and number, with search and filter applied again", async () => {
    const { ctx, page } = await openPage();
    await serveFixture(page, "**/admin/fixture/table*", fixture(TABLE));
    await page.goto("/admin/fixture/table");
    const names = () => page.$$eval("#t tbody tr", (rs) => rs.filter((r) => !r.hidden).map((r) => r.cells[0].textContent));
    const sorted = () => page.$$eval("#t th", (ths) => ths.map((th) => th.getAttribute("aria-sort")));

    // German order: case and accents ignored, digit runs compared as numbers.
    await page.click("#t th:nth-child(1)");
    assert.deepEqual(await names(), ["äpfel", "apfel 9", "Apfel 10", "Birne", "Zebra"]);
    assert.deepEqual(await sorted(), ["ascending", null, null]);
    await page.click("#t th:nth-child(1)");
    assert.deepEqual(await names(), ["Zebra", "Birne", "Apfel 10", "apfel 9", "äpfel"]);
    assert.deepEqual(await sorted(), ["descending", null, null]);

    // Numbers: the empty value lowest; Enter sorts like a click.
    await page.focus("#t th:nth-child(2)");
    await page.keyboard.press("Enter");
    assert.deepEqual(await names(), ["äpfel", "Birne", "Apfel 10", "Zebra", "apfel 9"]);
    assert.deepEqual(await sorted(), [null, "ascending", null]);
    await page.keyboard.press(" ");
    assert.deepEqual(await names(), ["apfel 9", "Zebra", "Apfel 10", "Birne", "äpfel"]);

    // Search looks only at the searchable cells ("zebra" in a note does not count).
    await page.fill("#search", "  ZEBRA ");
    assert.deepEqual(await names(), ["Zebra"]);
    await page.fill("#search", "apfel");
    assert.deepEqual(await names(), ["apfel 9", "Apfel 10"]);
    await page.check("#unverified");
    assert.deepEqual(await names(), ["apfel 9"]);
    await page.click("#t th:nth-child(1)");
    assert.deepEqual(await names(), ["apfel 9"], "sorting keeps search and filter");
    await page.fill("#search", "");
    assert.deepEqual(await names(), ["äpfel", "apfel 9", "Birne"]);
    await page.uncheck("#unverified");
    assert.deepEqual(await names(), ["äpfel", "apfel 9", "Apfel 10", "Birne", "Zebra"]);

    // A history filter submits its form as soon as it changes.
    await Promise.all([page.waitForURL("**/admin/fixture/table?status=failed"), page.selectOption("#history", "failed")]);
    await ctx.close();
  });

  const BULK = `
<form method="post" action="/admin/fixture/bulk" id="bulk-actions-form">
<input type="hidden" name="csrf" value="tok-3">
<input type="hidden" name="action" id="bulk-action" value="">
<input type="hidden" name="ids" id="bulk-ids" value="">
<span id="bulk-count"></span>
<button type="button" class="btn" data-bulk-action="pause">Pausieren</button>
<button type="button" class="btn" data-bulk-action="archive">Archivieren</button>
</form>
<table class="table"><thead><tr><th><input type="checkbox" id="bulk-select-all"></th><th>Name</th></tr></thead><tbody>
<tr><td><input type="checkbox" class="db-bulk-checkbox" value="a1"></td><td>a</td></tr>
<tr><td><input type="checkbox" class="db-bulk-checkbox" value="b2"></td><td>b</td></tr>
<tr><td><input type="checkbox" class="db-bulk-checkbox" value="c3"></td><td>c</td></tr>
</tbody></table>`;

  it("bulk selection: bar, counter, select-all, confirmed submission", async () => {
    const { ctx, page } = await openPage();
    await serveFixture(page, "**/admin/fixture/bulk", fixture(BULK));
    let posted = null;
    await page.route("**/admin/fixture/bulk", (route) => {
      if (route.request().method() !== "POST") return route.fallback();
      posted = route.request().postData();
      return route.fulfill({ status: 200, contentType: "text/html", body: "<html><body id='after'>ok</body></html>" });
    });
    await page.goto("/admin/fixture/bulk");
    const bar = () => page.evaluate(() => ({
      hidden: document.getElementById("bulk-actions-form").hidden,
      count: document.getElementById("bulk-count").textContent,
      all: document.getElementById("bulk-select-all").checked,
    }));
    assert.deepEqual(await bar(), { hidden: true, count: "0 ausgewählt", all: false });
    await page.check("input[value=a1]");
    await page.check("input[value=c3]");
    assert.deepEqual(await bar(), { hidden: false, count: "2 ausgewählt", all: false });
    await page.check("#bulk-select-all");
    assert.deepEqual(await bar(), { hidden: false, count: "3 ausgewählt", all: true });
    await page.uncheck("input[value=b2]");
    assert.deepEqual(await bar(), { hidden: false, count: "2 ausgewählt", all: false });
    await page.check("input[value=b2]");
    assert.equal((await bar()).all, true);
    await page.uncheck("#bulk-select-all");
    assert.deepEqual(await bar(), { hidden: true, count: "0 ausgewählt", all: false });
    await page.check("#bulk-select-all");

    // An action without a label of its own is named as it is.
    await page.click("[data-bulk-action=archive]");
    assert.equal(await page.textContent("[role=alertdialog] p"), "3 Datenbanken, archive");
    await page.keyboard.press("Escape");
    await page.click("[data-bulk-action=pause]");
    assert.equal(await page.textContent("[role=alertdialog] p"), "3 Datenbanken, Pausieren");
    await page.click("[role=alertdialog] .btn-danger");
    await page.waitForSelector("#after");
    assert.equal(posted, "csrf=tok-3&action=pause&ids=a1%2Cb2%2Cc3");
    await ctx.close();
  });

  it("row links, copy buttons and action menus", async () => {
    const { ctx, page } = await openPage({ clock: true });
    await ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: BASE });
    await serveFixture(page, "**/admin/fixture/rows", fixture(`
<table class="table"><tbody>
<tr data-href="/admin/fixture/row-target" id="row"><td id="cell">Zeile</td><td><a href="/admin/fixture/link-target" id="link">Link</a></td>
<td><div data-action-menu id="m1"><button type="button" class="action-menu__trigger" id="t1">…</button>
<div class="action-menu__panel"><a href="#" id="m1-first">Eins</a><button type="button">Zwei</button></div></div></td>
<td><div data-action-menu id="m2"><button type="button" class="action-menu__trigger" id="t2">…</button>
<div class="action-menu__panel"><button type="button" id="m2-first">Drei</button></div></div></td></tr>
</tbody></table>
<code id="secret-token">pk_live_123</code><button type="button" class="btn" data-copy-target="secret-token" id="copy"><b>Kopieren</b></button>`));
    await page.route("**/admin/fixture/*-target", (route) => route.fulfill({ status: 200, contentType: "text/html",
      body: `<html><body>${route.request().url().split("/").pop()}</body></html>` }));
    await page.goto("/admin/fixture/rows");

    // Copy: the text reaches the clipboard, the button says so for 1.5 s.
    await page.click("#copy");
    await page.waitForFunction(() => document.getElementById("copy").textContent === "Kopiert");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "pk_live_123");
    assert.equal(await page.$eval("#copy", (b) => b.disabled), true);
    await page.clock.runFor(1500);
    assert.equal(await page.$eval("#copy", (b) => [b.disabled, b.innerHTML].join()), "false,<b>Kopieren</b>");

    // Menus: one open at a time, first item focused, Escape back to the trigger.
    await page.click("#t1");
    assert.equal(await page.isVisible("#m1 .action-menu__panel"), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), "m1-first");
    // Right-aligned to the trigger, kept 8 pixels inside the window, 4 below.
    const place = await page.evaluate(() => {
      const t = document.getElementById("t1").getBoundingClientRect();
      const p = document.querySelector("#m1 .action-menu__panel").getBoundingClientRect();
      const want = Math.max(8, Math.min(t.right - p.width, window.innerWidth - 8 - p.width));
      return { left: Math.round(p.left - want), top: Math.round(p.top - t.bottom) };
    });
    assert.deepEqual(place, { left: 0, top: 4 });
    await page.click("#t2");
    assert.equal(await page.isVisible("#m1 .action-menu__panel"), false);
    assert.equal(await page.isVisible("#m2 .action-menu__panel"), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.isVisible("#m2 .action-menu__panel"), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "t2");
    await page.click("#t1");
    await page.mouse.click(2, 400);
    assert.equal(await page.isVisible("#m1 .action-menu__panel"), false, "a click outside closes the menu");

    // A menu inside a row does not follow the row; a link follows the link.
    await page.click("#t2");
    assert.equal(page.url(), BASE + "/admin/fixture/rows");
    await page.keyboard.press("Escape");
    await Promise.all([page.waitForURL("**/link-target"), page.click("#link")]);
    await page.goBack();
    await Promise.all([page.waitForURL("**/row-target"), page.click("#cell")]);
    await ctx.close();
  });
});

// ---------------------------------------------------------------------------

describe("point-in-time restore form", () => {
  const PITR = (locale, canRestore, zone = "utc") => `
<div class="wal-ring-widget" data-db-id="db/1 x" data-db-name="shop">
<div data-wal-ring><svg class="wal-ring" width="100" height="100"><circle r="40" cx="50" cy="50" data-segment-time="2026-12-15T09:00:00Z" id="seg"/></svg></div></div>
<section class="card" id="pitr-card" data-db-name="shop" data-can-restore="${canRestore}" data-earliest="2026-12-14T00:00:00Z"
 data-latest="2026-12-15T09:30:00Z" data-csrf="tok-4" data-restore-url="/admin/databases/db1/pitr/restore"
 data-last-clean="2026-12-15T08:00:00Z" data-locale="${locale}">
<select data-pitr-tz id="tz"><option value="utc"${zone === "utc" ? " selected" : ""}>UTC</option>
<option value="local"${zone === "local" ? " selected" : ""}>Lokal</option></select>
<input type="datetime-local" data-pitr-target id="target">
<p data-pitr-target-utc id="hint"></p>
<button type="button" data-pitr-dryrun id="dry">Trockenlauf</button>
<button type="button" data-pitr-run id="run">Restore</button>
<div data-pitr-confirm id="confirm" hidden><input data-pitr-confirm-input id="name">
<button type="button" data-pitr-confirm-submit id="go">Jetzt wiederherstellen</button>
<button type="button" data-pitr-cancel id="cancel">Abbrechen</button></div>
<div data-pitr-result id="result"></div>
</section>`;

  it("bounds, hint, dry run, typed confirmation and restore", async () => {
    const { ctx, page } = await openPage({ clock: true });
    await serveFixture(page, "**/admin/fixture/pitr", fixture(PITR("de", "1"), ["/static/pitr.js", "/static/walring.js"]));
    const posts = [];
    await page.route("**/admin/databases/db1/pitr/restore", (route) => {
      const body = JSON.parse(route.request().postData());
      posts.push({ body, headers: route.request().headers() });
      if (body.dry_run) {
        return json(route, { job_id: "j-1", wal_segment: "000000010000000000000003", lsn_start: "0/3000000",
          lsn_end: "0/4000000", message: "<i>bereit</i>" });
      }
      return posts.length === 2 ? json(route, { error: "Bestätigung fehlt oder falsch — bitte exakten Datenbanknamen eingeben." }, 400)
        : json(route, { job_id: "j-2", status: "pending" }, 202);
    });
    await page.goto("/admin/fixture/pitr");
    assert.deepEqual(await page.evaluate(() => {
      const i = document.getElementById("target");
      return [i.min, i.max, i.value, document.getElementById("hint").textContent];
    }), ["2026-12-14T00:00:00", "2026-12-15T09:30:00", "2026-12-15T08:00", "Zielzeit UTC: 2026-12-15 08:00:00 UTC"]);

    // Outside the window: refused without a request.
    await page.fill("#target", "2026-12-15T09:30:01");
    await page.click("#dry");
    assert.equal(await page.textContent("#result"), "Bitte eine gültige Zielzeit im Wiederherstellungsfenster waehlen.");
    await page.fill("#target", "");
    assert.equal(await page.textContent("#hint"), "\u00a0");

    await page.fill("#target", "2026-12-15T09:15:30");
    await page.click("#dry");
    await page.waitForSelector("#result h3");
    assert.deepEqual(posts[0].body, { target_time: "2026-12-15T09:15:30Z", dry_run: true, csrf: "tok-4" });
    assert.equal(posts[0].headers["x-csrf-token"], "tok-4");
    assert.equal(posts[0].headers["content-type"], "application/json");
    assert.deepEqual(await page.$$eval("#result > *", (ns) => ns.map((n) => n.textContent)), [
      "Vorschau", "Trockenlauf erfolgreich.", "Job-ID: j-1", "WAL-Segment: 000000010000000000000003",
      "LSN: 0/3000000 \u2013 0/4000000", "Segmente nach Ziel: 0", "<i>bereit</i>"]);
    assert.equal(await page.$$eval("#result i", (n) => n.length), 0);

    // The confirm button needs the exact name: case and a trailing blank count.
    await page.click("#run");
    assert.equal(await page.isVisible("#confirm"), true);
    for (const typed of ["Shop", "shop ", "sho"]) {
      await page.fill("#name", typed);
      assert.equal(await page.$eval("#go", (b) => b.disabled), true, typed);
    }
    await page.fill("#name", "shop");
    assert.equal(await page.$eval("#go", (b) => b.disabled), false);

    // An error answer shows the server's text and keeps the button blocked
    // for 30 s at most.
    await page.click("#go");
    await page.waitForFunction(() => document.getElementById("result").textContent.startsWith("Bestätigung"));
    assert.equal(await page.$eval("#go", (b) => b.disabled), true);
    await page.fill("#name", "shop");
    assert.equal(await page.$eval("#go", (b) => b.disabled), true, "typing does not release a busy button");
    await page.clock.runFor(30000);
    assert.equal(await page.$eval("#go", (b) => b.disabled), false);
    await page.click("#go");
    await page.waitForFunction(() => document.getElementById("result").textContent.startsWith("Restore gestartet"));
    assert.deepEqual(posts[2].body, { target_time: "2026-12-15T09:15:30Z", dry_run: false, confirm_database_name: "shop",
      csrf: "tok-4" });
    assert.deepEqual(await page.$$eval("#result > *", (ns) => ns.map((n) => n.textContent)), [
      "Restore gestartet", "Restore angefordert (HTTP 202).", "Job-ID: j-2", "Status: pending",
      "Der Agent holt den Auftrag beim naechsten Heartbeat ab."]);
    assert.equal(await page.isVisible("#confirm"), false);

    // A click on a ring segment opens the restore page at its time.
    const isRestorePage = (url) => url.pathname.endsWith("/pitr") && url.pathname.startsWith("/admin/databases/");
    await page.route(isRestorePage, (route) => route.fulfill({ status: 200, contentType: "text/html", body: "<html></html>" }));
    await Promise.all([page.waitForURL(isRestorePage), page.click("#seg")]);
    assert.equal(page.url(), BASE + "/admin/databases/db%2F1%20x/pitr?target_time=2026-12-15T09%3A00%3A00Z");
    await ctx.close();
  });

  it("English texts, zone switch, target time from the address, missing permission", async () => {
    const { ctx, page } = await openPage({ clock: true, timezoneId: "Europe/Berlin" });
    await serveFixture(page, "**/admin/fixture/pitr*", fixture(PITR("en", "0", "local"), ["/static/pitr.js", "/static/walring.js"]));
    let requests = 0;
    await page.route("**/admin/databases/db1/pitr/restore", (route) => { requests++; return route.abort(); });
    await page.goto("/admin/fixture/pitr?target_time=2026-12-15T09:10:00Z");
    // The address's time replaces the suggestion, written in the browser's
    // zone (Berlin, an hour ahead of UTC), and the hint follows.
    // (The browser leaves out zero seconds in the input's value.)
    assert.equal(await page.inputValue("#target"), "2026-12-15T10:10");
    assert.equal(await page.textContent("#hint"), "Target time UTC: 2026-12-15 09:10:00 UTC");
    assert.equal(await page.getAttribute("#target", "max"), "2026-12-15T10:30:00");
    // Switching the zone rewrites the same instant and the bounds.
    await page.selectOption("#tz", "utc");
    assert.equal(await page.inputValue("#target"), "2026-12-15T09:10");
    assert.equal(await page.getAttribute("#target", "max"), "2026-12-15T09:30:00");
    assert.equal(await page.textContent("#hint"), "Target time UTC: 2026-12-15 09:10:00 UTC");

    await page.click("#run");
    await page.fill("#name", "shop");
    await page.click("#go");
    assert.equal(await page.textContent("#result"), "Not permitted: jobs.trigger is missing.");
    assert.equal(requests, 0);
    await ctx.close();
  });
});

// ---------------------------------------------------------------------------

describe("service worker", () => {
  it("offline, pages under /admin/ fall back to the cached sign-in page; the API gets the network error", async () => {
    const { ctx, page } = await openPage({ sw: true });
    await page.goto("/admin/audit");
    await page.evaluate(() => navigator.serviceWorker.ready);
    await page.reload();
    assert.equal(await page.evaluate(() => !!navigator.serviceWorker.controller), true);
    assert.deepEqual(await page.evaluate(async () => {
      const names = await caches.keys();
      const cache = await caches.open("pellomar-shell-v2");
      const keys = (await cache.keys()).map((r) => new URL(r.url).pathname).sort();
      return { names, keys };
    }), { names: ["pellomar-shell-v2"], keys: ["/login", "/static/app.js", "/static/tokens.css"] });

    await ctx.setOffline(true);
    await page.goto("/admin/jobs");
    assert.equal(await page.title(), "Anmelden — Pellomar Viredevuru");
    // The style sheet came from the cache: the page has its tokens.
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(244, 246, 248)");
    // On a page of its own: Chromium reloads a network error page by itself
    // once the network is back, which would race this page's next navigation.
    const apiPage = await ctx.newPage();
    await assert.rejects(apiPage.goto("/api/v1/databases"), /ERR_INTERNET_DISCONNECTED/);
    await apiPage.close();
    await ctx.setOffline(false);

    // Online, the sign-in page comes from the network with a form token
    // for this browser as it is now, not the one cached at installation.
    await ctx.clearCookies();
    await page.goto("/login");
    assert.ok((await ctx.cookies()).some((c) => c.name === "pellomar_csrf"), "the page was served by the console");
    await page.fill("#email", EMAIL);
    await page.fill("#password", "not the password");
    await page.click("form[action='/login'] button[type=submit]");
    await page.waitForSelector(".alert-danger");
    assert.equal(await page.textContent(".alert-danger"), "Anmeldung nicht möglich.");
    await ctx.close();
  });
});


describe("administration pages", () => {
  it("the system page reloads itself only while it is visible", async () => {
    const { ctx, page } = await openPage();
    await page.route("**/admin/status-strip", (r) => json(r, strip));
    await page.goto("/admin/system");
    const refresh = () => page.evaluate(() => document.querySelectorAll("meta[http-equiv='refresh']").length);
    assert.equal(await refresh(), 1);
    await setHidden(page, true);
    assert.equal(await refresh(), 0);
    await setHidden(page, false);
    assert.equal(await refresh(), 1);
    await ctx.close();
  });
});

// ---------------------------------------------------------------------------

// The pages as a new user meets them: the owner of the installation, and an
// operator and a viewer the owner creates through the users page.

// What a probe element's `property` computes to with `value` (a colour
// token), so tokens compare as the browser resolves them.
function resolved(page, value, property = "color") {
  return page.evaluate(([v, p]) => {
    const probe = document.createElement("span");
    probe.style.setProperty(p, v);
    document.body.appendChild(probe);
    const out = getComputedStyle(probe).getPropertyValue(p);
    probe.remove();
    return out;
  }, [value, property]);
}

async function submitAndWait(page, form, url) {
  await Promise.all([page.waitForURL(url), page.click(`form[action='${form}'] button[type=submit]`)]);
}

describe("pages as a new user meets them", () => {
  const tokenPages = [
    { page: "/admin/api-tokens", form: "/admin/api-tokens/create", name: "#token-name", code: "new-api-token",
      scheme: "plm-api-" },
    { page: "/admin/scim", form: "/admin/scim/create", name: "#scim-name", code: "new-scim-token", scheme: "scim_" },
  ];
  for (const t of tokenPages) {
    it(`${t.page}: a new token is shown once, with a copy button; a reload shows no secret and creates nothing`,
      async () => {
        const { ctx, page } = await openPage();
        await ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: BASE });
        await page.goto(t.page);
        const rows = () => page.locator(".table tbody tr").count();
        const before = await rows();
        await page.fill(t.name, "Nächtliche Automatisierung des Rechenzentrums Nord");
        const view = page.waitForResponse((r) => new URL(r.url()).pathname === t.page && r.request().method() === "GET");
        await page.click(`form[action='${t.form}'] button[type=submit]`);
        const answer = await view;
        assert.equal(answer.headers()["cache-control"], "no-store");
        await page.waitForSelector(`#${t.code}`);
        const token = (await page.textContent(`#${t.code}`)).trim();
        assert.ok(token.startsWith(t.scheme), token);
        assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, t.page, "the secret is in no address");
        assert.equal(await rows(), before + 1);
        await page.click(`[data-copy-target='${t.code}']`);
        await page.waitForFunction((id) => document.querySelector(`[data-copy-target='${id}']`).textContent === "Kopiert",
          t.code);
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);
        await page.screenshot({ path: path.join(ARTIFACTS, `token-shown${t.page.replaceAll("/", "-")}.png`), fullPage: true });

        const again = await page.reload();
        assert.equal(again.status(), 200);
        assert.equal(await page.locator(`#${t.code}`).count(), 0);
        assert.equal((await page.content()).includes(token), false);
        assert.equal(await rows(), before + 1, "the reload created nothing");
        assert.deepEqual(page.errors, []);
        await ctx.close();
      });
  }

  it("a refused user creation keeps the list and the entered values, and can be sent again", async () => {
    const { ctx, page } = await openPage();
    await page.goto("/admin/users");
    const members = await page.locator("tr[data-user-id]").count();
    assert.ok(members >= 3, "the owner and the two accounts made above");
    await page.fill("#user-email", "operator@browser.test");
    await page.fill("#user-display-name", "Anna Audit");
    await page.fill("#user-password", "Noch-ein-Passwort");
    await page.selectOption("#user-role", "auditor");
    await page.click("form[action='/admin/users/create'] button[type=submit]");
    await page.waitForSelector(".banner--danger");
    assert.equal(await page.textContent(".banner--danger"), "Ein Konto mit dieser E-Mail-Adresse existiert bereits.");
    assert.equal(await page.locator("tr[data-user-id]").count(), members);
    assert.equal(await page.inputValue("#user-email"), "operator@browser.test");
    assert.equal(await page.inputValue("#user-display-name"), "Anna Audit");
    assert.equal(await page.inputValue("#user-role"), "auditor");
    assert.equal(await page.inputValue("#user-password"), "", "the password is never sent back");
    await page.screenshot({ path: path.join(ARTIFACTS, "users-refused.png"), fullPage: true });

    await page.fill("#user-email", "auditor@browser.test");
    await page.fill("#user-password", "Noch-ein-Passwort");
    await submitAndWait(page, "/admin/users/create", "**/admin/users?created=1");
    assert.equal(await page.locator("tr[data-user-id]").count(), members + 1);
    assert.deepEqual(page.errors, []);
    await ctx.close();
  });

  it("a page runs only the inline scripts that carry its answer's nonce", async () => {
    const { ctx, page } = await openPage();
    const violations = [];
    page.on("console", (m) => { if (m.type() === "error") violations.push(m.text()); });
    // As served, the page's inline scripts run and nothing is refused.
    await page.goto("/admin/about");
    await settle(page);
    assert.deepEqual(violations, []);
    // The console's own answer, headers and all, with one script slipped in
    // without the nonce, as an escaping slip in a template would.
    await page.route("**/admin/about", async (route) => {
      const answer = await route.fetch();
      const policy = answer.headers()["content-security-policy"];
      assert.match(policy, /script-src 'self' 'nonce-[A-Za-z0-9+/]{22}=='/);
      assert.ok(!/script-src[^;]*'unsafe-inline'/.test(policy), policy);
      const body = (await answer.text()).replace("</main>",
        "<script>window.injected = true;</script><div id='inline-handler' onclick='window.clicked = true'>x</div></main>");
      await route.fulfill({ response: answer, body });
    });
    await page.goto("/admin/about");
    await page.click("#inline-handler");
    assert.equal(await page.evaluate(() => window.injected), undefined, "the script without the nonce ran");
    assert.equal(await page.evaluate(() => window.clicked), undefined, "the inline handler ran");
    assert.ok(violations.some((v) => /Content Security Policy/.test(v)), "no violation was reported");
    assert.deepEqual(page.errors, []);
    await ctx.close();
  });

  it("every signed-in role sees the organisation's logo", async () => {
    const { ctx, page } = await openPage();
    const png = await (await ctx.request.get("/static/icon-192.png")).body();
    await page.goto("/admin/branding");
    await page.setInputFiles("#logo", { name: "logo.png", mimeType: "image/png", buffer: png });
    await submitAndWait(page, "/admin/branding", "**/admin/branding?success=1");
    try {
      const viewer = await openPage({ state: accounts.viewer });
      await viewer.page.goto("/admin/about");
      const drawn = await viewer.page.$eval(".brand-logo", (img) => img.complete && img.naturalWidth > 0);
      assert.ok(drawn, "the viewer's sidebar does not show the logo");
      assert.equal((await viewer.ctx.request.get("/admin/branding/logo")).status(), 200);
      assert.deepEqual(viewer.page.errors, []);
      await viewer.ctx.close();
    } finally {
      await page.goto("/admin/branding");
      await page.check("#remove_logo");
      await submitAndWait(page, "/admin/branding", "**/admin/branding?success=1");
      await ctx.close();
    }
  });

  it("with the rose accent, success, warning and danger keep their own colours; banners look alike", async () => {
    const { ctx, page } = await openPage();
    await page.goto("/admin/branding");
    await page.selectOption("#accent_color", "rose");
    await submitAndWait(page, "/admin/branding", "**/admin/branding?success=1");
    try {
      for (const theme of ["light", "dark"]) {
        await page.goto("/admin/branding?success=1");
        await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
        assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--accent").trim()),
          theme === "light" ? "#c2185b" : "#f48fb1");
        // The saved notice is a banner like any other: its own tone, its
        // own box, not text against the first label.
        const saved = await page.$eval(".banner.success", (b) => {
          const s = getComputedStyle(b);
          return { bg: s.backgroundColor, border: s.borderLeftColor, width: s.borderLeftWidth, pad: s.paddingLeft,
            gap: s.marginBottom };
        });
        assert.deepEqual(saved, { bg: await resolved(page, "var(--success-soft)"), border: await resolved(page, "var(--success)"),
          width: "4px", pad: "16px", gap: "16px" });
        assert.notEqual(saved.bg, await resolved(page, "var(--accent-soft)"));
        if (theme === "light") await page.screenshot({ path: path.join(ARTIFACTS, "branding-saved-rose.png"), fullPage: true });

        await page.goto("/admin/users");
        await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
        const tones = await page.$$eval(".pill-success, .pill-danger, .pill-warning, .btn-danger", (els) =>
          els.map((e) => [e.className, getComputedStyle(e).color, getComputedStyle(e).backgroundColor]));
        assert.ok(tones.some(([c]) => c.includes("pill-success")) && tones.some(([c]) => c.includes("btn-danger")));
        const accent = [await resolved(page, "var(--accent)"), await resolved(page, "var(--accent-strong)"),
          await resolved(page, "var(--accent-soft)")];
        for (const [cls, color, bg] of tones) {
          assert.ok(!accent.includes(color) && !accent.includes(bg), `${theme}: ${cls} takes the accent (${color} on ${bg})`);
        }
        const success = tones.find(([c]) => c.includes("pill-success"));
        assert.deepEqual(success.slice(1), [await resolved(page, "var(--success-strong)"), await resolved(page, "var(--success-soft)")]);
      }
      assert.deepEqual(page.errors, []);
    } finally {
      await page.goto("/admin/branding");
      await page.selectOption("#accent_color", "");
      await submitAndWait(page, "/admin/branding", "**/admin/branding?success=1");
      await ctx.close();
    }
  });
});
