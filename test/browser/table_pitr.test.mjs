// The table-level restore page in headless Chromium against a running
// console (started by table_pitr_browser_test.cpp over an installation with
// one MySQL database whose newest backup counted three tables in two
// schemas, and an agent that serves table-level restores): the picker fills
// the table list from tables.json grouped by schema, the destination hides
// the fields it does not use, and the moment typed in the browser's zone
// reaches the console in UTC.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { requiredEnv } from "./harness.mjs";
import { signedInSession } from "./sign_in.mjs";

const session = signedInSession();
const ARTIFACTS = session.artifacts;
const DATABASE = requiredEnv("PELLOMAR_BROWSER_TABLE_PITR_DB");

test("the picker lists the backup's tables and the form sends the moment in UTC", { timeout: 120000 }, async () => {
  const ctx = await session.browser.newContext({ baseURL: session.base, serviceWorkers: "block",
    timezoneId: "Europe/Berlin", storageState: { cookies: session.state.cookies, origins: [] } });
  const page = await ctx.newPage();
  try {
    await page.goto(`/admin/databases/${DATABASE}/table-pitr?lang=de`);
    assert.equal((await page.textContent(".page-header h1")).trim(), "Tabelle wiederherstellen");
    await page.waitForSelector("#table-pitr-tables optgroup");
    const groups = await page.$$eval("#table-pitr-tables optgroup", (gs) =>
      gs.map((g) => [g.label, [...g.querySelectorAll("option")].map((o) => [o.value, o.textContent])]));
    assert.deepEqual(groups, [
      ["public", [["public.audit", "audit"]]],
      ["shop", [["shop.orders", "orders (3 Zeilen)"], ["shop.items", "items (12 Zeilen)"]]],
    ]);

    await page.selectOption("#table-pitr-destination", "sql_dump");
    assert.equal(await page.isVisible("#table-pitr-target"), false);
    assert.equal(await page.isVisible("#table-pitr-overwrite"), false);
    await page.selectOption("#table-pitr-destination", "separate_db");
    assert.equal(await page.isVisible("#table-pitr-target"), true);
    assert.equal(await page.isVisible("#table-pitr-overwrite"), false);
    await page.selectOption("#table-pitr-destination", "new_table");
    assert.equal(await page.isVisible("#table-pitr-overwrite"), true);
    await page.screenshot({ path: path.join(ARTIFACTS, "table-pitr-de.png"), fullPage: true });

    await page.selectOption("#table-pitr-tables", ["shop.orders", "public.audit"]);
    await page.fill("#table-pitr-time", "2026-10-02T16:03:00");
    await page.click("#table-pitr-form button[type=submit]");
    assert.match(await page.textContent("[role=alertdialog] p"), /Tabellen von browser_shop/);
    await Promise.all([page.waitForURL(/\/admin\/jobs\?triggered=table_pitr/),
      page.click("[role=alertdialog] .btn-danger")]);

    await page.goto(`/admin/databases/${DATABASE}/table-pitr?lang=en`);
    assert.match(await page.textContent("#table-pitr-recent"), /public\.audit, shop\.orders|shop\.orders, public\.audit/);
    assert.match(await page.textContent("#table-pitr-recent"), /waiting/);
    await page.screenshot({ path: path.join(ARTIFACTS, "table-pitr-en.png"), fullPage: true });
  } finally {
    await ctx.close();
  }
});
