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
