// The audit export page in headless Chromium against a running console
// (started by audit_export_browser_test.cpp): the type selection switches
// the two fieldsets, and a webhook target created on the page receives the
// test event at a receiver of this script's own.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launchSetUp, requiredEnv, startReceiver } from "./harness.mjs";
import { signInAs } from "./sign_in.mjs";

const BASE = requiredEnv("PELLOMAR_BROWSER_BASE_URL");
const EMAIL = requiredEnv("PELLOMAR_BROWSER_EMAIL");
const PASSWORD = requiredEnv("PELLOMAR_BROWSER_PASSWORD");
const ARTIFACTS = requiredEnv("PELLOMAR_BROWSER_ARTIFACTS");

let browser;
let closeBrowser;
let state;
let receiver;

before(async () => {
  receiver = await startReceiver(() => 200);
  ({ browser, close: closeBrowser, value: state } = await launchSetUp(ARTIFACTS, (b) =>
    signInAs(b, BASE, EMAIL, PASSWORD)));
});

after(async () => {
  if (closeBrowser) await closeBrowser();
  if (receiver) await new Promise((resolve) => receiver.server.close(resolve));
});

test("a webhook target is created on the page and its test event arrives", { timeout: 120000 }, async () => {
  const ctx = await browser.newContext({ baseURL: BASE, serviceWorkers: "block",
    storageState: { cookies: state.cookies, origins: [] } });
  const page = await ctx.newPage();
  try {
    await page.goto("/admin/audit-export");
    await page.click("details.create-target summary");
    const visible = async () => [await page.isVisible("#audit-target-syslog"), await page.isVisible("#audit-target-webhook")];
    assert.deepEqual(await visible(), [true, false]);
    await page.selectOption("#audit-target-type", "webhook");
    assert.deepEqual(await visible(), [false, true]);
    await page.selectOption("#audit-target-type", "syslog");
    assert.deepEqual(await visible(), [true, false]);
    await page.selectOption("#audit-target-type", "webhook");

    const { port, received } = receiver;
    await page.fill("input[name=name]", "Browser-Hook");
    await page.fill("input[name=webhook_url]", `http://127.0.0.1:${port}/hooks/browser`);
    await page.fill("input[name=webhook_secret]", "browser-key");
    await Promise.all([page.waitForURL(/success=target_created/), page.click("#audit-target-form button[type=submit]")]);
    assert.equal((await page.textContent(".banner--ok")).trim(), "Ziel erfolgreich angelegt.");
    assert.match(await page.textContent("#audit-targets"), new RegExp(`http://127\\.0\\.0\\.1:${port}/…`));
    assert.doesNotMatch(await page.content(), /hooks\/browser|browser-key/);

    // An open menu closes on any scroll. The scroll that brings the trigger
    // into view may reach the page only after the click on a busy machine,
    // so scroll first and let two frames pass (its event fires before them).
    const trigger = page.locator("#audit-targets .action-menu__trigger");
    await trigger.scrollIntoViewIfNeeded();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await trigger.click();
    await page.click("#audit-targets button:has-text('Test senden')");
    assert.equal(await page.textContent("[role=alertdialog] p"), "Test-Event an Browser-Hook senden?");
    await Promise.all([page.waitForURL(/success=test_ok/), page.click("[role=alertdialog] .btn-danger")]);
    assert.equal((await page.textContent(".banner--ok")).trim(), "Test-Event erfolgreich versendet.");
    // The console's forwarding worker may already have sent the tenant's
    // entries (the record of this test among them) to the new, enabled
    // target: the test event is the one with entry 0.
    const tests = received.filter((r) => JSON.parse(r.body).entry_id === 0);
    assert.equal(tests.length, 1);
    assert.equal(tests[0].url, "/hooks/browser");
    assert.match(tests[0].headers["x-pellomar-signature"], /^sha256=[0-9a-f]{64}$/);
    assert.equal(JSON.parse(tests[0].body).action, "audit_export.target.test");
  } finally {
    await page.screenshot({ path: path.join(ARTIFACTS, "audit-export.png"), fullPage: true });
    await ctx.close();
  }
});
