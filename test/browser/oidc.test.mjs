// Sign-in through an OpenID provider in headless Chromium against a running
// console (started by oidc_browser_test.cpp, which also serves the stand-in
// provider). PELLOMAR_BROWSER_PHASE names what this run checks; the program
// changes the provider's user, or restarts the console in air-gap mode,
// between the runs.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launchSetUp, requiredEnv } from "./harness.mjs";
import { signInAs } from "./sign_in.mjs";

const BASE = requiredEnv("PELLOMAR_BROWSER_BASE_URL");
const ARTIFACTS = requiredEnv("PELLOMAR_BROWSER_ARTIFACTS");
const PHASE = requiredEnv("PELLOMAR_BROWSER_PHASE");

let browser;
let closeBrowser;

before(async () => {
  ({ browser, close: closeBrowser } = await launchSetUp(ARTIFACTS, async () => null));
});

after(async () => {
  if (closeBrowser) await closeBrowser();
});

async function freshPage(state) {
  const ctx = await browser.newContext({ baseURL: BASE, serviceWorkers: "block", storageState: state });
  return { ctx, page: await ctx.newPage() };
}

// The login page's button, followed through the provider and back.
async function signInThroughProvider(page) {
  await page.goto("/login");
  const button = page.getByRole("link", { name: "Mit OIDC anmelden" });
  await assert.doesNotReject(button.waitFor({ timeout: 10000 }));
  await Promise.all([
    page.waitForURL((u) => u.pathname === "/mfa/setup" || u.pathname === "/admin/dashboard"),
    button.click(),
  ]);
  return new URL(page.url()).pathname;
}

if (PHASE === "setup") {
  test("an owner stores the provider, tests it and maps a group", async () => {
    const state = await signInAs(browser, BASE, requiredEnv("PELLOMAR_BROWSER_EMAIL"),
      requiredEnv("PELLOMAR_BROWSER_PASSWORD"));
    const { ctx, page } = await freshPage(state);
    await page.goto("/admin/idp");
    await page.fill("#idp-issuer", requiredEnv("PELLOMAR_BROWSER_ISSUER"));
    await page.fill("#idp-client-id", requiredEnv("PELLOMAR_BROWSER_CLIENT_ID"));
    await page.fill("#idp-client-secret", requiredEnv("PELLOMAR_BROWSER_CLIENT_SECRET"));
    await page.check("input[name=auto_provision]");
    assert.equal(await page.inputValue("#idp-default-role"), "viewer");
    await Promise.all([page.waitForURL("**/admin/idp?success=saved"), page.click("button:has-text('Speichern')")]);
    await Promise.all([page.waitForLoadState("load"), page.click("button:has-text('Verbindung testen')")]);
    assert.match(await page.textContent(".banner--ok"), /Verbindung erfolgreich/);
    await page.fill("#idp-group-name", "boss");
    await page.selectOption("#idp-role", "admin");
    await Promise.all([page.waitForURL("**/admin/idp?success=mapping_added"), page.click("button:has-text('Hinzufügen')")]);
    assert.match(await page.textContent("table"), /boss/);
    await page.screenshot({ path: path.join(ARTIFACTS, "oidc-settings.png"), fullPage: true });
    await ctx.close();
  });
}

if (PHASE === "admin") {
  test("an admin of the provider lands on the second-factor enrolment", async () => {
    const { ctx, page } = await freshPage(undefined);
    assert.equal(await signInThroughProvider(page), "/mfa/setup");
    await ctx.close();
  });
}

if (PHASE === "viewer") {
  test("a viewer of the provider lands on the dashboard", async () => {
    const { ctx, page } = await freshPage(undefined);
    assert.equal(await signInThroughProvider(page), "/admin/dashboard");
    const cookies = await ctx.cookies();
    assert.ok(cookies.some((c) => c.name === "pellomar_session"));
    await ctx.close();
  });
}

if (PHASE === "airgap") {
  test("in air-gap mode the button is gone and the settings answer 503", async () => {
    const { ctx, page } = await freshPage(undefined);
    await page.goto("/login");
    assert.equal(await page.getByText("Mit OIDC anmelden").count(), 0);
    const resp = await page.goto("/admin/idp");
    assert.equal(resp.status(), 503);
    assert.match(await page.textContent("body"), /SSO\/IdP ist im Air-Gap-Modus nicht verfügbar\./);
    await ctx.close();
  });
}
