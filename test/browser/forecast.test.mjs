// The storage forecast page in headless Chromium against a running console
// (started by forecast_browser_test.cpp, which placed backups on the last
// three days): the quota saved in German notation, the projection it gives,
// and screenshots in German and English.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { signedInSession } from "./sign_in.mjs";

const session = signedInSession();
const ARTIFACTS = session.artifacts;

test("the quota is saved and the projection shows the days left", { timeout: 120000 }, async () => {
  const { ctx, page } = await session.newPage();
  try {
    await page.goto("/admin/storage-forecast?lang=de");
    assert.equal((await page.textContent(".page-header h1")).trim(), "Speicherprognose");
    assert.match(await page.textContent("#forecast-current"), /Keine Quota gesetzt/);

    // A number field takes the decimal point; the server also reads a comma.
    await page.fill("#forecast-quota-value", "100");
    await page.selectOption("#forecast-quota-unit", "GiB");
    await Promise.all([page.waitForURL(/success=quota_saved/),
      page.click("#forecast-quota button[type=submit]")]);
    assert.match(await page.textContent(".banner--ok"), /Quota wurde gespeichert/);
    assert.equal(await page.inputValue("#forecast-quota-value"), "100");
    const current = await page.textContent("#forecast-current");
    assert.match(current, /60,0 GiB/);
    assert.match(current, /25,0 GiB/);
    assert.equal((await page.textContent("#forecast-current .pill")).trim(), "2");
    assert.ok(await page.isVisible("#forecast-history"));
    await page.screenshot({ path: path.join(ARTIFACTS, "storage-forecast-de.png"), fullPage: true });

    await page.goto("/admin/storage-forecast?lang=en");
    assert.equal((await page.textContent(".page-header h1")).trim(), "Storage forecast");
    assert.match(await page.textContent("#forecast-current"), /Days until full/);
    await page.screenshot({ path: path.join(ARTIFACTS, "storage-forecast-en.png"), fullPage: true });
    await page.goto("/admin/storage-forecast?lang=de");
  } finally {
    await ctx.close();
  }
});
