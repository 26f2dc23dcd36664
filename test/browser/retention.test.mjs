// The retention page in headless Chromium against a running console
// (started by retention_browser_test.cpp over an installation with one
// database and three backups, two of them expired): the dry run lists the
// expired ones, the prune button (after its confirmation) removes them,
// and screenshots of the page in German and English.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { signedInSession } from "./sign_in.mjs";

const session = signedInSession();
const ARTIFACTS = session.artifacts;

test("the dry run lists the expired backups and prune now removes them", { timeout: 120000 }, async () => {
  const { ctx, page } = await session.newPage();
  try {
    await page.goto("/admin/retention?lang=en");
    assert.equal((await page.textContent(".page-header h1")).trim(), "Retention");
    await page.screenshot({ path: path.join(ARTIFACTS, "retention-en.png"), fullPage: true });
    await page.goto("/admin/retention?lang=de");
    assert.equal((await page.textContent(".page-header h1")).trim(), "Aufbewahrung");
    assert.match(await page.textContent("#retention-policies"), /browser-app/);
    assert.match(await page.textContent("#retention-policies"), /7 T/);
    assert.match(await page.textContent("#retention-dry-run"), /Backups, die gelöscht würden:\s*2/);
    await page.screenshot({ path: path.join(ARTIFACTS, "retention-de.png"), fullPage: true });

    await page.click("#retention-dry-run button[type=submit]");
    assert.equal(await page.textContent("[role=alertdialog] p"), "Abgelaufene Backups jetzt endgültig löschen?");
    await Promise.all([page.waitForURL(/success=pruned/), page.click("[role=alertdialog] .btn-danger")]);
    assert.match(await page.textContent(".banner--ok"), /Prune abgeschlossen: 0 Artefakt\(e\) gelöscht, 2 übersprungen/);
    await page.screenshot({ path: path.join(ARTIFACTS, "retention-pruned-de.png"), fullPage: true });
  } finally {
    await ctx.close();
  }
});
