// The jobs pages in headless Chromium against a running console (started
// and filled by jobs_browser_test.cpp): the list with its pills and action
// menus, the type filter that submits when changed, and a drill's detail
// with its proof button, in German and in English.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { signedInSession } from "./sign_in.mjs";

const session = signedInSession();
const ARTIFACTS = session.artifacts;

test("the jobs list and a drill's detail in both languages", { timeout: 120000 }, async () => {
  const { ctx, page } = await session.newPage();
  try {
    await page.goto("/admin/jobs");
    assert.match(await page.textContent("#jobs-card .card-title"), /Letzte Aktivität \(4\)/);
    const cancelling = page.locator("#jobs-table tbody tr.row-cancelled");
    assert.equal(await cancelling.count(), 1);
    assert.match(await cancelling.textContent(), /Abbruch…/);
    const request = page.locator("#jobs-table tbody tr", { hasText: "wartend" });
    await request.locator(".action-menu__trigger").click();
    assert.equal(await request.locator(".action-menu__panel button", { hasText: "Pause" }).count(), 1);
    await page.screenshot({ path: path.join(ARTIFACTS, "jobs-de.png"), fullPage: true });

    await Promise.all([page.waitForURL(/type=Drill/), page.selectOption("#jobs-filter select[name=type]", "Drill")]);
    assert.equal(await page.locator("#jobs-table tbody tr").count(), 2);

    await page.goto("/admin/jobs?lang=en");
    assert.match(await page.textContent("#jobs-card .card-title"), /Last activity \(4\)/);
    assert.match(await page.textContent("#jobs-table"), /2\.0 KiB/);
    await page.screenshot({ path: path.join(ARTIFACTS, "jobs-en.png"), fullPage: true });

    const detail = page.locator("#jobs-table tbody tr", { hasText: "successful" }).locator("td a");
    await Promise.all([page.waitForURL(/\/admin\/jobs\/[0-9a-f-]+\?type=Drill/), detail.click()]);
    assert.equal((await page.textContent("#job-proof-pdf")).trim(), "Download PDF proof");
    assert.match(await page.getAttribute("#job-proof-pdf", "href"), /\/proof\.pdf\?type=Drill$/);
    await page.screenshot({ path: path.join(ARTIFACTS, "job-detail-en.png"), fullPage: true });
    await page.goto(page.url().replace(/&?lang=en/, "") + "&lang=de");
    assert.equal((await page.textContent("#job-proof-pdf")).trim(), "PDF-Nachweis herunterladen");
    assert.match(await page.textContent("#job-detail"), /1,5 min/);
    await page.screenshot({ path: path.join(ARTIFACTS, "job-detail-de.png"), fullPage: true });
  } finally {
    await ctx.close();
  }
});
