// The databases page in headless Chromium against a running console
// (started and filled by databases_browser_test.cpp): the row's run
// indicator follows "Backup jetzt" through the states the run status
// reports, and a refused trigger shows its toast. The trigger and the run
// status after the click are answered by the page's routes stubbed here,
// so each state is shown exactly as long as the test wants; the first poll
// is the console's own answer.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { signedInSession } from "./sign_in.mjs";

const session = signedInSession();
const ARTIFACTS = session.artifacts;

async function openBackupNow(page, row) {
  await row.locator(".action-menu__trigger").click();
  await row.locator("button", { hasText: "Backup jetzt" }).click();
  // The page asks once per button; a confirmed button asks no more.
  if (await page.locator(".dialog-backdrop").isVisible()) await page.click(".dialog .btn-danger");
}

test("Backup jetzt: requested, running, done; a refusal shows a toast", { timeout: 120000 }, async () => {
  const { ctx, page } = await session.newPage();
  try {
    await page.goto("/admin/databases");
    const row = page.locator("tr", { hasText: "app" }).first();
    const id = await row.getAttribute("data-database");
    const indicator = page.locator(`.run-indicator[data-run-for="${id}"]`);
    // The console's own answer: nothing runs yet.
    await page.waitForLoadState("networkidle");
    assert.equal(await indicator.isHidden(), true);

    let state = { state: "pending", kind: "backup_now", status: "pending" };
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route("**/admin/jobs/trigger", async (route) => {
      await held;
      await route.fulfill({ status: 200, contentType: "text/html", body: "<p>ok</p>" });
    });
    await page.route("**/admin/databases/run-status", (route) => route.fulfill({
      status: 200, contentType: "application/json",
      body: JSON.stringify({ databases: [{ database_id: id, ...state }] }),
    }));
    await openBackupNow(page, row);
    // Drawn before the trigger has even answered.
    await indicator.getByText("Angefordert").waitFor();
    release();
    state = { state: "claimed", kind: "backup_now", status: "claimed", claimed_at: new Date().toISOString() };
    await indicator.getByText("Läuft").waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, "databases-running.png"), fullPage: true });
    state = { state: "completed", kind: "backup_now", status: "completed", completed_at: new Date().toISOString() };
    await indicator.getByText("Fertig").waitFor();

    await page.unroute("**/admin/jobs/trigger");
    await page.route("**/admin/jobs/trigger", (route) => route.fulfill({
      status: 409, contentType: "text/html; charset=utf-8",
      body: '<section class="card"><h2 class="card-title">Sofort-Backup bereits angefordert</h2></section>',
    }));
    state = { state: "none", kind: "", status: "" };
    await openBackupNow(page, row);
    await page.locator(".toast", { hasText: "Sofort-Backup bereits angefordert" }).waitFor();
    await indicator.waitFor({ state: "hidden" });
  } finally {
    await ctx.close();
  }
});

// The list's small widgets are drawn with a size and their colour, and
// the page fits a laptop and a phone: the actions column is in view
// without scrolling sideways, and every filter says what it filters.
test("history dots, agent dot, row tint and failure text are visible; the page fits", { timeout: 120000 }, async () => {
  const { ctx, page } = await session.newPage();
  try {
    for (const viewport of [{ width: 1366, height: 768 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(viewport);
      await page.goto("/admin/databases");
      const where = `${viewport.width}px`;
      const seen = await page.evaluate(() => {
        const box = (el) => {
          if (!el) return null;
          const r = el.getBoundingClientRect();
          const st = getComputedStyle(el);
          return { w: r.width, h: r.height, bg: st.backgroundColor, color: st.color, visible: st.visibility === "visible" };
        };
        const danger = getComputedStyle(document.documentElement).getPropertyValue("--danger").trim();
        const probe = document.createElement("span");
        probe.style.color = danger;
        document.body.appendChild(probe);
        const dangerRGB = getComputedStyle(probe).color;
        probe.remove();
        const wrap = document.querySelector("#databases-card .table-wrap");
        return {
          docWidth: document.documentElement.scrollWidth,
          winWidth: document.documentElement.clientWidth,
          ok: box(document.querySelector(".history-dot--ok")),
          failed: box(document.querySelector(".history-dot--failed")),
          online: box(document.querySelector(".status-dot--online")),
          rows: [...document.querySelectorAll("#databases-table tbody tr")].map((tr) => tr.className),
          tintedRow: box(document.querySelector("tr.row-danger")),
          card: box(document.querySelector("#databases-card")),
          failureText: box(document.querySelector("tr.row-danger .text-danger")),
          dangerRGB,
          tableFits: wrap.scrollWidth <= wrap.clientWidth,
          trigger: (() => {
            const t = document.querySelector("#databases-table .action-menu__trigger");
            const r = t.getBoundingClientRect(), w = wrap.getBoundingClientRect();
            return { inside: r.left >= w.left - 1 && r.right <= w.right + 1, w: r.width };
          })(),
          unlabelled: [...document.querySelectorAll("#databases-filter select, #databases-filter input")]
            .filter((c) => !c.closest("label")?.textContent.trim()).map((c) => c.name),
        };
      });
      await page.screenshot({ path: path.join(ARTIFACTS, `databases-widgets-${viewport.width}.png`), fullPage: true });
      assert.ok(seen.docWidth <= seen.winWidth, `${where}: the page is ${seen.docWidth}px wide in ${seen.winWidth}px`);
      for (const [name, b] of Object.entries({ ok: seen.ok, failed: seen.failed, online: seen.online })) {
        assert.ok(b && b.w >= 6 && b.h >= 6 && b.visible, `${where}: ${name} dot ${JSON.stringify(b)}`);
      }
      assert.notEqual(seen.ok.bg, seen.failed.bg, `${where}: a failed run looks like a good one`);
      assert.ok(seen.tintedRow, `${where}: rows ${seen.rows}`);
      assert.notEqual(seen.tintedRow.bg, seen.card.bg, `${where}: the failing row has no tint`);
      assert.equal(seen.failureText.color, seen.dangerRGB, `${where}: the failure text is not red`);
      assert.deepEqual(seen.unlabelled, [], `${where}: filters without a label`);
      if (viewport.width > 768) {
        assert.ok(seen.tableFits, `${where}: the table is wider than its card`);
        assert.ok(seen.trigger.inside && seen.trigger.w > 0, `${where}: the actions menu is out of view`);
      }
    }
  } finally {
    await ctx.close();
  }
});

// The top bar's language link switches the console to English for good
// (the lang cookie), and the page's scripts speak the page's language.
test("English through the top bar: the cookie holds, the dialog and the strip speak it", { timeout: 120000 }, async () => {
  const { ctx, page } = await session.newPage();
  try {
    await page.goto("/admin/databases");
    assert.equal(await page.getAttribute("html", "lang"), "de");
    await Promise.all([page.waitForURL("**/admin/databases?lang=en"), page.click(".app-user a.locale-switch")]);
    assert.equal(await page.getAttribute("html", "lang"), "en");
    // Without ?lang the next page stays English.
    await page.goto("/admin/databases");
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.equal((await page.textContent(".app-user a.locale-switch")).trim(), "Deutsch");
    assert.equal(await page.getAttribute(".app-user .name a", "href"), "/admin/password");
    const row = page.locator("tr", { hasText: "app" }).first();
    await row.locator(".action-menu__trigger").click();
    await row.locator("button", { hasText: "Back up now" }).click();
    const dialog = page.locator(".dialog");
    await dialog.waitFor();
    assert.equal((await dialog.locator(".dialog-title").textContent()).trim(), "Confirm");
    assert.deepEqual(await dialog.locator("button").allTextContents(), ["Cancel", "Confirm"]);
    await dialog.locator(".btn-secondary").click();
    // The strip's tooltips, once it has drawn.
    const agents = page.locator("#status-strip a[href='/admin/agents']");
    await agents.waitFor();
    assert.match(await agents.getAttribute("title"), /^\d+ of \d+ agents online$/);
    // And back.
    await Promise.all([page.waitForURL("**/admin/databases?lang=de"), page.click(".app-user a.locale-switch")]);
    assert.equal(await page.getAttribute("html", "lang"), "de");
  } finally {
    await ctx.close();
  }
});
