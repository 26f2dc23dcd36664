// The cockpit in headless Chromium against a running console (started and
// filled by cockpit_browser_test.cpp): the status strip fills from the
// console's own route and greys while that route fails; "Backup jetzt" and
// "Wiederholen" post their forms and come back with their notices.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { signedInSession } from "./sign_in.mjs";

const session = signedInSession();
const ARTIFACTS = session.artifacts;

test("the status strip fills from its route and greys while it fails", { timeout: 120000 }, async () => {
  const { ctx, page } = await session.newPage();
  try {
    await page.goto("/admin/dashboard");
    const items = page.locator("#status-strip .status-strip-item");
    await items.first().waitFor();
    const agents = page.locator('#status-strip a[href="/admin/agents"]');
    assert.equal(await agents.getAttribute("aria-label"), "Agents: 1 von 1 online");
    assert.match(await agents.getAttribute("class"), /status-strip--green/);
    const failed = page.locator('#status-strip a[href="/admin/jobs"].status-strip--red');
    assert.equal(await failed.getAttribute("aria-label"), "Fehlgeschlagene Jobs (24h): 1");

    await page.route("**/admin/status-strip", (route) => route.fulfill({
      status: 500, contentType: "text/plain; charset=utf-8", body: '{"error":"Status konnte nicht geladen werden."}',
    }));
    // The page fetches again at once when it becomes visible.
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await page.waitForFunction(() => Array.from(document.querySelectorAll("#status-strip .status-strip-item"))
      .every((a) => a.classList.contains("status-strip--grey")), null, { timeout: 60000 });
    assert.equal(await items.count() > 0, true);
    await page.screenshot({ path: path.join(ARTIFACTS, "cockpit-strip-grey.png"), fullPage: true });
  } finally {
    await ctx.close();
  }
});

test("Backup jetzt and Wiederholen redirect with their notices", { timeout: 120000 }, async () => {
  const { ctx, page } = await session.newPage();
  try {
    await page.goto("/admin/dashboard");
    const overdue = page.locator(".cp-health-row", { hasText: "app" });
    await Promise.all([page.waitForURL(/triggered=backup_now/),
      overdue.locator("button", { hasText: "Backup jetzt" }).click()]);
    await page.locator("#cockpit-triggered").waitFor();
    assert.match(await page.locator("#cockpit-triggered").textContent(), /Sofort-Backup angefordert/);

    const failedRow = page.locator(".cp-health-row", { hasText: "gone" });
    await Promise.all([page.waitForURL(/triggered=backup_now/),
      failedRow.locator("button", { hasText: "Wiederholen" }).click()]);
    await page.locator("#cockpit-triggered").waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, "cockpit-retried.png"), fullPage: true });

    // A second backup of the same database while the first waits.
    await page.goto("/admin/dashboard");
    await Promise.all([page.waitForURL(/trigger_error=backup_request_pending/),
      page.locator(".cp-health-row", { hasText: "app" }).locator("button", { hasText: "Backup jetzt" }).click()]);
    await page.locator(".cp-health-row", { hasText: "Sofort-Backup bereits angefordert" }).waitFor();
  } finally {
    await ctx.close();
  }
});

// A tile that counts failures takes the danger colour, as its rule says.
test("the failure tile is drawn in the danger colour", { timeout: 120000 }, async () => {
  const { ctx, page } = await session.newPage();
  try {
    await page.goto("/admin/dashboard");
    const seen = await page.evaluate(() => {
      const tile = document.querySelector(".cp-tile-value.text-danger");
      const probe = document.createElement("span");
      probe.style.color = getComputedStyle(document.documentElement).getPropertyValue("--danger").trim();
      document.body.appendChild(probe);
      const danger = getComputedStyle(probe).color;
      probe.remove();
      return { tile: tile ? getComputedStyle(tile).color : null, danger };
    });
    assert.ok(seen.tile, "no failure tile with a count above 0");
    assert.equal(seen.tile, seen.danger);
  } finally {
    await ctx.close();
  }
});
