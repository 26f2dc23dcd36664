// The agents pages in headless Chromium against a running console (started
// by agents_browser_test.cpp with the agents "db-primary", which serves one
// database, and "db-spare"): the list and the detail page in German and
// English, and pause, decommission and delete behind their confirmations.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { signedInSession } from "./sign_in.mjs";

const session = signedInSession();
const ARTIFACTS = session.artifacts;

// Opens the action menu of the row of `host` and clicks `label`.
async function rowAction(page, host, label) {
  const row = page.locator("#agents-table tbody tr", { hasText: host });
  await row.locator(".action-menu__trigger").click();
  await row.locator(".action-menu__panel button", { hasText: label }).click();
}

// Confirms the open dialog, which must say `message`, and waits for `url`.
async function confirm(page, message, url) {
  assert.match(await page.textContent("[role=alertdialog] p"), message);
  await Promise.all([page.waitForURL(url), page.click("[role=alertdialog] .btn-danger")]);
}

test("the list and the detail page in both languages", { timeout: 120000 }, async () => {
  const { ctx, page } = await session.newPage();
  try {
    await page.goto("/admin/agents?lang=en");
    assert.equal((await page.textContent(".page-header h1")).trim(), "Agents");
    assert.match(await page.textContent("#agents-list"), /Registered agents/);
    assert.match(await page.textContent("#agents-summary"), /2 online/);
    assert.match(await page.textContent("#agents-install-command"), /--api-key-file/);
    await page.screenshot({ path: path.join(ARTIFACTS, "agents-en.png"), fullPage: true });
    await page.goto("/admin/agents?lang=de");
    assert.match(await page.textContent("#agents-list"), /Registrierte Agents/);
    const primary = page.locator("#agents-table tbody tr", { hasText: "db-primary" });
    assert.match(await primary.textContent(), /online/);
    assert.equal((await primary.locator("td").nth(5).textContent()).trim(), "1");
    await page.screenshot({ path: path.join(ARTIFACTS, "agents-de.png"), fullPage: true });

    await Promise.all([page.waitForURL(/\/admin\/agents\/.+-db-primary$/), primary.locator("a").first().click()]);
    assert.match(await page.textContent("#agent-health"), /Speicher voll: \/var 97%/);
    assert.match(await page.textContent("#agent-identity"), /m-db-primary/);
    await page.screenshot({ path: path.join(ARTIFACTS, "agent-detail-de.png"), fullPage: true });
    await page.goto(page.url() + "?lang=en");
    assert.match(await page.textContent("#agent-health"), /Storage full: \/var 97%/);
    assert.match(await page.textContent("#agent-config"), /Save configuration/);
    await page.goto("/admin/agents?lang=de");
  } finally {
    await ctx.close();
  }
});

test("pause, decommission and delete ask first", { timeout: 120000 }, async () => {
  const { ctx, page } = await session.newPage();
  try {
    await page.goto("/admin/agents?lang=de");
    await rowAction(page, "db-spare", "Pausieren");
    await confirm(page, /Agent db-spare pausieren\?/, /success=paused/);
    assert.equal((await page.textContent(".banner--ok")).trim(), "Agent wurde pausiert.");
    assert.match(await page.locator("#agents-table tbody tr", { hasText: "db-spare" }).textContent(), /pausiert/);

    // From the detail page the answer comes back to the detail page.
    await page.locator("#agents-table tbody tr", { hasText: "db-spare" }).locator("a").first().click();
    await page.waitForURL(/-db-spare$/);
    await page.click("#agent-actions button:has-text('Stilllegen')");
    await confirm(page, /Agent db-spare stilllegen\?/, /-db-spare\?success=decommissioned/);
    assert.equal((await page.textContent(".banner--ok")).trim(), "Agent wurde stillgelegt.");

    // A cancelled deletion deletes nothing.
    await page.click("#agent-actions button:has-text('Datensatz löschen')");
    await page.click("[role=alertdialog] .btn-secondary");
    assert.match(page.url(), /-db-spare\?success=decommissioned/);
    await page.click("#agent-actions button:has-text('Datensatz löschen')");
    await confirm(page, /Agent-Datensatz db-spare löschen\?/, /deleted=1/);
    assert.equal((await page.textContent(".banner--ok")).trim(), "Agent-Datensatz wurde gelöscht.");
    assert.equal(await page.locator("#agents-table tbody tr", { hasText: "db-spare" }).count(), 0);
  } finally {
    await ctx.close();
  }
});
