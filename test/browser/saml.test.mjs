// Sign-in through a SAML identity provider in headless Chromium against a
// running console at http://localhost (started by saml_browser_test.cpp,
// which also serves the stand-in provider at http://127.0.0.1): an owner
// imports the provider's metadata, then a new user signs in through the
// provider, whose page posts the response back across sites.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launchSetUp, requiredEnv } from "./harness.mjs";
import { signInAs } from "./sign_in.mjs";

const BASE = requiredEnv("PELLOMAR_BROWSER_BASE_URL");
const ARTIFACTS = requiredEnv("PELLOMAR_BROWSER_ARTIFACTS");

let browser;
let closeBrowser;

before(async () => {
  ({ browser, close: closeBrowser } = await launchSetUp(ARTIFACTS, async () => null));
});

after(async () => {
  if (closeBrowser) await closeBrowser();
});

test("an owner imports the provider's metadata and a user signs in across sites", async () => {
  const state = await signInAs(browser, BASE, requiredEnv("PELLOMAR_BROWSER_EMAIL"),
    requiredEnv("PELLOMAR_BROWSER_PASSWORD"));
  const admin = await browser.newContext({ baseURL: BASE, serviceWorkers: "block", storageState: state });
  const page = await admin.newPage();
  await page.goto("/admin/saml");
  await page.setInputFiles("#saml-metadata", requiredEnv("PELLOMAR_BROWSER_IDP_METADATA"));
  await Promise.all([page.waitForURL("**/admin/saml"), page.click("button:has-text('Metadaten importieren')")]);
  assert.equal(await page.inputValue("#saml-entity-id"), requiredEnv("PELLOMAR_BROWSER_IDP_ENTITY"));
  assert.equal(await page.inputValue("#saml-sso-url"), requiredEnv("PELLOMAR_BROWSER_IDP_SSO"));
  assert.match(await page.inputValue("#saml-certificate"), /^MII/);
  await page.check("input[name=auto_provision]");
  await Promise.all([page.waitForURL("**/admin/saml"), page.click("button:has-text('Speichern')")]);
  assert.match(await page.textContent(".banner--ok"), /SAML-SSO ist konfiguriert/);
  await page.screenshot({ path: path.join(ARTIFACTS, "saml-settings.png"), fullPage: true });
  await admin.close();

  const user = await browser.newContext({ baseURL: BASE, serviceWorkers: "block" });
  const p = await user.newPage();
  await Promise.all([p.waitForURL((u) => u.origin === BASE && u.pathname === "/admin/dashboard"),
    p.goto("/auth/saml/login")]);
  const cookies = await user.cookies(BASE);
  assert.ok(cookies.some((c) => c.name === "pellomar_session"), "no session after the cross-site post");
  assert.ok(!cookies.some((c) => c.name === "saml_request_id"), "the request cookie outlived the sign-in");
  await user.close();
});
