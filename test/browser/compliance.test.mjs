// The compliance page in headless Chromium against a running console
// (started by compliance_browser_test.cpp): the counts and pills of a
// database within its targets and one outside, a target saved through the
// edit form, and screenshots in German and English.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { signedInSession } from "./sign_in.mjs";

const session = signedInSession();
const ARTIFACTS = session.artifacts;

test("targets are shown, edited and the page is readable in both languages", { timeout: 120000 }, async () => {
  const { ctx, page } = await session.newPage();
  try {
    await page.goto("/admin/compliance?lang=de");
    assert.equal((await page.textContent(".page-header h1")).trim(), "Compliance");
    const summary = await page.textContent("#compliance-summary");
    assert.match(summary, /1 Erfüllt/);
    assert.match(summary, /1 Verletzt/);
    const app = await page.textContent("#compliance-table tr:has-text('app')");
    assert.match(app, /RTO: Erfüllt/);
    assert.match(app, /RPO: Erfüllt/);
    assert.equal(await page.locator("#compliance-table tr:has-text('app') .compliance-trend-bar").count(), 3);
    assert.match(await page.textContent("#compliance-table tr:has-text('shop')"), /RPO 30,0h \(Soll: 24h, überschritten\)/);
    await page.screenshot({ path: path.join(ARTIFACTS, "compliance-de.png"), fullPage: true });

    // The shop's target is raised so that its backup is inside it again.
    await page.click("#compliance-table tr:has-text('shop') a:has-text('Bearbeiten')");
    assert.match(await page.textContent("#compliance-edit h2"), /Sollwerte bearbeiten — shop/);
    await page.fill("#compliance-rpo", "48");
    await Promise.all([page.waitForURL(/success=saved/), page.click("#compliance-edit button[type=submit]")]);
    assert.match(await page.textContent(".banner--ok"), /RPO\/RTO-Sollwerte wurden gespeichert/);
    assert.match(await page.textContent("#compliance-table tr:has-text('shop')"), /48 h/);
    assert.match(await page.textContent("#compliance-summary"), /0 Verletzt/);

    await page.goto("/admin/compliance?lang=en");
    assert.match(await page.textContent("#compliance-card"), /RPO\/RTO per database/);
    assert.match(await page.textContent("#compliance-summary"), /Download CSV/);
    await page.screenshot({ path: path.join(ARTIFACTS, "compliance-en.png"), fullPage: true });
    await page.goto("/admin/compliance?lang=de");
  } finally {
    await ctx.close();
  }
});
