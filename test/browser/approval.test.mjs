// The approval page in headless Chromium against a running console (started
// and filled by approval_browser_test.cpp): the solo card's switch submits
// its form when changed, and the page shows its pending and decided rows,
// with the outcome of each approved action, in German and in English.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { signedInSession } from "./sign_in.mjs";

const session = signedInSession();
const ARTIFACTS = session.artifacts;

test("the page shows every state in both languages", { timeout: 120000 }, async () => {
  const { ctx, page } = await session.newPage();
  try {
    await page.goto("/admin/approval");
    await Promise.all([page.waitForURL(/result=solo/), page.click("#approval-solo-toggle")]);
    assert.equal((await page.textContent(".banner--ok")).trim(), "Einstellung gespeichert.");
    assert.match(await page.textContent("#approval-solo"), /Selbstfreigabe erlaubt: an/);

    const pending = await page.textContent("#approval-pending");
    assert.match(pending, /Offene Freigaben \(1\)/);
    assert.match(pending, /Aufbewahrung: 30 Tage/);
    assert.equal(await page.locator("#approval-pending button", { hasText: "Freigeben" }).count(), 1);
    const decided = await page.textContent("#approval-decided");
    for (const text of ["ausgeführt", "nicht ausgeführt", "retention_days muss zwischen 0 und 36500 liegen",
      "selbst freigegeben", "Wartungsfenster", "Erneut ausführen"]) {
      assert.ok(decided.includes(text), text);
    }
    await page.screenshot({ path: path.join(ARTIFACTS, "approval-de.png"), fullPage: true });

    await page.goto("/admin/approval?lang=en");
    assert.match(await page.textContent("#approval-solo"), /Self-approval allowed: on/);
    assert.match(await page.textContent("#approval-pending"), /Pending approvals \(1\)/);
    const decidedEn = await page.textContent("#approval-decided");
    for (const text of ["executed", "not executed", "retention_days must be between 0 and 36500", "self-approved",
      "Run again"]) {
      assert.ok(decidedEn.includes(text), text);
    }
    await page.screenshot({ path: path.join(ARTIFACTS, "approval-en.png"), fullPage: true });
  } finally {
    await ctx.close();
  }
});
