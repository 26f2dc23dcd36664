// The PITR page in headless Chromium against a running console (started by
// pitr_browser_test.cpp over an installation with one PostgreSQL database
// whose last hour of WAL misses one segment): the ring draws green arcs, one
// red arc, the base-backup dot and the needle in both languages; a click on
// an arc opens the page with that arc's time as the target; the dry run
// posts and shows the job; the confirmation wants the exact name; the
// activation confirmation lists the agent's other database; a viewer gets
// no restore button.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { requiredEnv } from "./harness.mjs";
import { createUsers, signedInSession, signInAs } from "./sign_in.mjs";

const session = signedInSession();
const ARTIFACTS = session.artifacts;
const DATABASE = requiredEnv("PELLOMAR_BROWSER_PITR_DB");
const PAGE = `/admin/databases/${DATABASE}/pitr`;

async function open(state, extra = {}) {
  const ctx = await session.browser.newContext({ baseURL: session.base, serviceWorkers: "block", timezoneId: "UTC",
    storageState: { cookies: state.cookies, origins: [] }, ...extra });
  return { ctx, page: await ctx.newPage() };
}

async function ringMarks(page) {
  return page.evaluate(() => ({
    ok: document.querySelectorAll("svg[data-wal-ring] path.wal-ring-arc--ok").length,
    gap: document.querySelectorAll("svg[data-wal-ring] path.wal-ring-arc--gap").length,
    dot: document.querySelectorAll("svg[data-wal-ring] circle.wal-ring-bb").length,
    needle: document.querySelectorAll("svg[data-wal-ring] line.wal-ring-needle").length,
  }));
}

test("the ring, a click on an arc, the dry run and the typed confirmation", { timeout: 120000 }, async () => {
  const { ctx, page } = await open(session.state);
  try {
    await page.goto(`${PAGE}?lang=de`);
    assert.equal((await page.textContent(".page-header h1")).trim(), "Zeitpunkt wiederherstellen");
    const coverage = await page.evaluate((u) => fetch(u).then((r) => r.text()), `/api/v1/databases/${DATABASE}/pitr/coverage`);
    const ring = await page.$eval("svg[data-wal-ring]", (s) => s.outerHTML.slice(0, 400));
    assert.deepEqual(await ringMarks(page), { ok: 58, gap: 1, dot: 1, needle: 1 }, coverage.slice(-400) + ring);
    assert.equal((await page.textContent("#pitr-gap-count")).trim(), "1");
    assert.equal((await page.textContent("#pitr-last-drill")).trim(), "nie");
    await page.screenshot({ path: path.join(ARTIFACTS, "pitr-de.png"), fullPage: true });

    // The tenth arc's time becomes the target.
    const arcs = page.locator("svg[data-wal-ring] path[data-segment-time]");
    const time = await arcs.nth(9).getAttribute("data-segment-time");
    await Promise.all([page.waitForURL((u) => u.searchParams.get("target_time") === time), arcs.nth(9).click()]);
    await page.waitForFunction(() => document.querySelector("[data-pitr-target]").value !== "");
    const shown = await page.inputValue("#pitr-target");
    assert.equal(shown.slice(0, 16), time.slice(0, 16));

    await page.click("#pitr-dryrun");
    await page.waitForSelector("#pitr-result h3");
    const lines = await page.$$eval("#pitr-result > *", (ns) => ns.map((n) => n.textContent));
    assert.equal(lines[0], "Vorschau");
    assert.match(lines[2], /^Job-ID: [0-9a-f-]{36}$/);

    await page.click("#pitr-run");
    assert.equal(await page.isVisible("#pitr-confirm"), true);
    for (const typed of ["Browser_pg", "browser_pg ", "browser"]) {
      await page.fill("#pitr-confirm-name", typed);
      assert.equal(await page.$eval("#pitr-confirm-go", (b) => b.disabled), true, typed);
    }
    await page.fill("#pitr-confirm-name", "browser_pg");
    assert.equal(await page.$eval("#pitr-confirm-go", (b) => b.disabled), false);
    await page.click("#pitr-confirm-cancel");
    assert.equal(await page.isVisible("#pitr-confirm"), false);
  } finally {
    await ctx.close();
  }
});

test("English, the activation confirmation and a viewer", { timeout: 120000 }, async () => {
  const { ctx, page } = await open(session.state);
  try {
    await page.goto(`${PAGE}?lang=en`);
    assert.equal(await page.getAttribute("svg[data-wal-ring]", "aria-label"), "WAL continuity ring");
    assert.deepEqual(await ringMarks(page), { ok: 58, gap: 1, dot: 1, needle: 1 });
    await page.screenshot({ path: path.join(ARTIFACTS, "pitr-en.png"), fullPage: true });

    await page.goto(`${PAGE}?lang=de&activate=1`);
    assert.deepEqual(await page.$$eval("#pitr-activate-siblings li", (ls) => ls.map((l) => l.textContent)),
      ["browser_pg_two (postgresql)"]);
    assert.equal(await page.$eval("#pitr-confirm-agent-scope", (c) => c.required), true);
  } finally {
    await ctx.close();
  }

  await createUsers(session.browser, session.base, session.state, ["viewer"], "Rollen-Passwort-2026");
  const viewer = await signInAs(session.browser, session.base, "viewer@browser.test", "Rollen-Passwort-2026");
  const v = await open(viewer);
  try {
    await v.page.goto(`${PAGE}?lang=de&activate=1`);
    assert.equal(await v.page.$("#pitr-run"), null);
    assert.equal(await v.page.isVisible("#pitr-no-permission"), true);
    assert.equal(await v.page.$("#pitr-activate-confirm"), null);
    assert.deepEqual(await ringMarks(v.page), { ok: 58, gap: 1, dot: 1, needle: 1 });
  } finally {
    await v.ctx.close();
  }
});

// On a phone the page fits its window: nothing of it needs a sideways
// scroll, in either language.
test("the page fits a 390 px phone", { timeout: 120000 }, async () => {
  const { ctx, page } = await open(session.state, { viewport: { width: 390, height: 844 } });
  try {
    for (const lang of ["de", "en"]) {
      await page.goto(`${PAGE}?lang=${lang}`);
      const wide = await page.evaluate(() => {
        const limit = document.documentElement.clientWidth;
        const out = [];
        for (const el of document.querySelectorAll(".app-content *")) {
          const r = el.getBoundingClientRect();
          if (r.width > 0 && r.right > limit + 1 && !el.closest(".table-wrap")) {
            out.push(`${el.tagName.toLowerCase()}.${el.className} ${Math.round(r.right)}px`);
          }
        }
        // The window's times stay in one piece.
        const lines = ["#pitr-window-earliest", "#pitr-window-latest"].map((id) => {
          const el = document.querySelector(id);
          const range = document.createRange();
          range.selectNodeContents(el);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        });
        return { doc: document.documentElement.scrollWidth, limit, out: out.slice(0, 8), lines };
      });
      await page.screenshot({ path: path.join(ARTIFACTS, `pitr-390-${lang}.png`), fullPage: true });
      assert.ok(wide.doc <= wide.limit, `${lang}: ${wide.doc}px in ${wide.limit}px: ${wide.out.join("; ")}`);
      assert.deepEqual(wide.lines, [1, 1], `${lang}: a time of the window breaks across lines`);
      assert.deepEqual(wide.out, [], `${lang}: wider than the window`);
    }
  } finally {
    await ctx.close();
  }
});
