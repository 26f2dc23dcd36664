// The storage and KMS pages in headless Chromium against a running console
// (started by storage_browser_test.cpp): a directory target saved on the
// page with its round-trip card, a refused save that keeps what was typed,
// the local key provider saved, tested and rotated, and screenshots of both
// pages in German and English.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { requiredEnv } from "./harness.mjs";
import { signedInSession } from "./sign_in.mjs";

const session = signedInSession();
const ARTIFACTS = session.artifacts;
const TARGET_DIR = requiredEnv("PELLOMAR_BROWSER_TARGET_DIR");
const KEY_FILE = requiredEnv("PELLOMAR_BROWSER_KEY_FILE");

async function withPage(fn) {
  const { ctx, page } = await session.newPage();
  try {
    await fn(page);
  } finally {
    await ctx.close();
  }
}

// Screenshots of the page in both languages; the language cookie is put
// back to German afterwards.
async function shoot(page, url, name, englishHeading) {
  await page.goto(url + (url.includes("?") ? "&" : "?") + "lang=en");
  assert.equal((await page.textContent(".page-header h1")).trim(), englishHeading);
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}-en.png`), fullPage: true });
  await page.goto(url + (url.includes("?") ? "&" : "?") + "lang=de");
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}-de.png`), fullPage: true });
}

test("a directory target is saved and a refused one keeps the form", { timeout: 120000 }, async () => {
  await withPage(async (page) => {
    await page.goto("/admin/storage");
    await page.selectOption("#storage-kind", "mounted");
    await page.fill("#storage-path", TARGET_DIR);
    await Promise.all([page.waitForURL(/success=saved/), page.click("#storage-form button[type=submit]")]);
    assert.match(await page.textContent(".banner--ok"), /Speicherziel wurde gespeichert/);
    assert.match(await page.textContent("#storage-state"), /Gemounteter Pfad/);
    assert.match(await page.textContent("#storage-roundtrip"), /bestanden/);
    assert.match(await page.textContent("#storage-roundtrip"), /32 B/);
    await shoot(page, "/admin/storage", "storage", "Storage target");

    await page.fill("#storage-path", TARGET_DIR + "/missing");
    const [answer] = await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"),
      page.click("#storage-form button[type=submit]")]);
    assert.equal(answer.status(), 422);
    await page.waitForSelector(".banner--danger");
    assert.match(await page.textContent(".banner--danger"), /Pfad existiert nicht/);
    assert.equal(await page.inputValue("#storage-path"), TARGET_DIR + "/missing");
    await page.screenshot({ path: path.join(ARTIFACTS, "storage-refused-de.png"), fullPage: true });
  });
});

test("the local key provider is saved, tested and rotated", { timeout: 120000 }, async () => {
  await withPage(async (page) => {
    await page.goto("/admin/kms");
    await page.selectOption("#kms-provider", "local");
    await page.fill("#kms-key-id", KEY_FILE);
    await page.check("#kms-on-target");
    await Promise.all([page.waitForURL(/success=saved/), page.click("#kms-config button[type=submit]")]);
    assert.match(await page.textContent("#kms-state"), /local/);
    assert.match(await page.textContent("#kms-state"), /v1/);

    await Promise.all([page.waitForURL(/test=ok/), page.click("form[action='/admin/kms/test'] button")]);
    assert.match(await page.textContent("#kms-check"), /Roundtrip bestanden/);

    await page.click("form[action='/admin/kms/rotate'] button");
    assert.match(await page.textContent("[role=alertdialog] p"), /Key rotieren\?/);
    await Promise.all([page.waitForURL(/rotate=2/), page.click("[role=alertdialog] .btn-danger")]);
    assert.match(await page.textContent("#kms-check"), /Key rotiert\. Neue Version: 2/);
    assert.match(await page.textContent("#kms-state"), /v2/);
    await shoot(page, "/admin/kms", "kms", "Encryption (BYOK/KMS)");
  });
});
