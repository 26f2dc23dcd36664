// The audit export page in headless Chromium against a running console
// (started by audit_export_browser_test.cpp): the type selection switches
// the two fieldsets, and a webhook target created on the page receives the
// test event at a receiver of this script's own.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { launchChromium, requiredEnv } from "./browser.mjs";
import { signInAs } from "./sign_in.mjs";

const BASE = requiredEnv("PELLOMAR_BROWSER_BASE_URL");
const EMAIL = requiredEnv("PELLOMAR_BROWSER_EMAIL");
const PASSWORD = requiredEnv("PELLOMAR_BROWSER_PASSWORD");
const ARTIFACTS = requiredEnv("PELLOMAR_BROWSER_ARTIFACTS");

let browser;
let state;
let receiver;
const received = [];

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  receiver = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      received.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString() });
      res.writeHead(200).end("ok");
    });
  });
  await new Promise((resolve) => receiver.listen(0, "127.0.0.1", resolve));
  browser = await launchChromium();
  state = await signInAs(browser, BASE, EMAIL, PASSWORD);
});

after(async () => {
  if (browser) await browser.close();
  if (receiver) await new Promise((resolve) => receiver.close(resolve));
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

    const { port } = receiver.address();
    await page.fill("input[name=name]", "Browser-Hook");
    await page.fill("input[name=webhook_url]", `http://127.0.0.1:${port}/hooks/browser`);
    await page.fill("input[name=webhook_secret]", "browser-key");
    await Promise.all([page.waitForURL(/success=target_created/), page.click("#audit-target-form button[type=submit]")]);
    assert.equal((await page.textContent(".banner--ok")).trim(), "Ziel erfolgreich angelegt.");
    assert.match(await page.textContent("#audit-targets"), new RegExp(`http://127\\.0\\.0\\.1:${port}/…`));
    assert.doesNotMatch(await page.content(), /hooks\/browser|browser-key/);

    await page.click("#audit-targets .action-menu__trigger");
    await page.click("#audit-targets button:has-text('Test senden')");
    assert.equal(await page.textContent("[role=alertdialog] p"), "Test-Event an Browser-Hook senden?");
    await Promise.all([page.waitForURL(/success=test_ok/), page.click("[role=alertdialog] .btn-danger")]);
    assert.equal((await page.textContent(".banner--ok")).trim(), "Test-Event erfolgreich versendet.");
    assert.equal(received.length, 1);
    assert.equal(received[0].url, "/hooks/browser");
    assert.match(received[0].headers["x-pellomar-signature"], /^sha256=[0-9a-f]{64}$/);
    assert.equal(JSON.parse(received[0].body).action, "audit_export.target.test");
  } finally {
    await page.screenshot({ path: path.join(ARTIFACTS, "audit-export.png"), fullPage: true });
    await ctx.close();
  }
});
