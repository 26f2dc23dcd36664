// The alerts page in headless Chromium against a running console (started
// by alerts_browser_test.cpp): the channel type and the preset switch the
// form's groups, "Verbindung testen" reports the draft test's outcome beside
// the form without storing anything, and a channel created on the page
// takes its test message through the row's menu to a receiver of this
// script's own.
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
let status = 204;

before(async () => {
  receiver = await startReceiver(() => status);
  ({ browser, close: closeBrowser, value: state } = await launchSetUp(ARTIFACTS, (b) =>
    signInAs(b, BASE, EMAIL, PASSWORD)));
});

after(async () => {
  if (closeBrowser) await closeBrowser();
  if (receiver) await new Promise((resolve) => receiver.server.close(resolve));
});

test("channels are tested as drafts and after saving", { timeout: 120000 }, async () => {
  const ctx = await browser.newContext({ baseURL: BASE, serviceWorkers: "block",
    storageState: { cookies: state.cookies, origins: [] } });
  const page = await ctx.newPage();
  try {
    await page.goto("/admin/alerts");
    await page.click("#alert-channels details.create-target summary");
    const groups = async () => [await page.isVisible("#alert-channel-webhook"), await page.isVisible("#alert-channel-email"),
      await page.isVisible("#alert-channel-routing-key")];
    assert.deepEqual(await groups(), [true, false, false]);
    await page.selectOption("#alert-channel-preset", "pagerduty");
    assert.deepEqual(await groups(), [true, false, true]);
    await page.selectOption("#alert-channel-type", "email");
    assert.deepEqual(await groups(), [false, true, false]);
    await page.selectOption("#alert-channel-type", "webhook");
    await page.selectOption("#alert-channel-preset", "generic");

    const { port, received } = receiver;
    await page.fill("#alert-channel-form input[name=name]", "Browser-Hook");
    await page.fill("#alert-channel-form input[name=webhook_url]", `http://127.0.0.1:${port}/hooks/T0KEN`);
    await page.fill("#alert-channel-form input[name=webhook_secret]", "browser-key");

    // The draft test: a success, then the receiver's failure with its stage.
    const result = page.locator("#alert-channel-test-result");
    await page.click("#alert-channel-test");
    await result.filter({ hasText: "Test-Nachricht erfolgreich versendet." }).waitFor();
    assert.equal(received.length, 1);
    assert.match(received[0].body, /Test-Draft|Browser-Hook/);
    status = 500;
    await page.click("#alert-channel-test");
    await result.filter({ hasText: "[webhook]" }).waitFor({ timeout: 60000 });
    assert.doesNotMatch(await result.textContent(), /T0KEN|browser-key/);
    assert.equal(await page.isEnabled("#alert-channel-test"), true);
    status = 204;

    await Promise.all([page.waitForURL(/success=channel_created/),
      page.click("#alert-channel-form button[type=submit]")]);
    assert.equal((await page.textContent(".banner--ok")).trim(), "Kanal erfolgreich angelegt.");
    assert.match(await page.textContent("#alert-channels"), new RegExp(`http://127\\.0\\.0\\.1:${port}/…`));
    assert.doesNotMatch(await page.content(), /T0KEN|browser-key/);

    // An open menu closes on any scroll: scroll first and let two frames
    // pass before the click.
    const trigger = page.locator("#alert-channels .action-menu__trigger");
    await trigger.scrollIntoViewIfNeeded();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await trigger.click();
    await page.click("#alert-channels button:has-text('Test senden')");
    assert.equal(await page.textContent("[role=alertdialog] p"), "Test-Nachricht an Browser-Hook senden?");
    const before = received.length;
    await Promise.all([page.waitForURL(/success=test_ok/), page.click("[role=alertdialog] .btn-danger")]);
    assert.equal((await page.textContent(".banner--ok")).trim(), "Test-Nachricht erfolgreich versendet.");
    assert.equal(received.length, before + 1);
    assert.equal(received[before].url, "/hooks/T0KEN");
    assert.match(received[before].headers["x-pellomar-signature"], /^sha256=[0-9a-f]{64}$/);
  } finally {
    await page.screenshot({ path: path.join(ARTIFACTS, "alerts.png"), fullPage: true });
    await ctx.close();
  }
});
