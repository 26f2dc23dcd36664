// Signing in through the console's login page, as the browser tests do it.
import { execFileSync } from "node:child_process";
import { after, before } from "node:test";
import { launchChromium, requiredEnv } from "./harness.mjs";

// Signs in with `email` and `password`; the first sign-in of an owner must
// set up a second factor, which the code of oathtool confirms. Other roles
// land on the cockpit at once. The storage state of the signed-in browser.
export async function signInAs(browser, base, email, password) {
  const ctx = await browser.newContext({ baseURL: base, serviceWorkers: "block" });
  const page = await ctx.newPage();
  await page.goto("/login");
  await page.fill("#email", email);
  await page.fill("#password", password);
  await Promise.all([page.waitForURL((u) => u.pathname === "/mfa/setup" || u.pathname === "/admin/dashboard"),
    page.click("form[action='/login'] button[type=submit]")]);
  if (new URL(page.url()).pathname === "/mfa/setup") {
    const secret = (await page.textContent(".mfa-secret code")).trim();
    const code = execFileSync("oathtool", ["--totp", "-b", "--", secret]).toString().trim();
    await page.fill("#totp_code", code);
    await page.click("form[action='/mfa/setup'] button[type=submit]");
    await page.waitForSelector(".recovery-codes");
  }
  const state = await ctx.storageState();
  await ctx.close();
  return state;
}

// Creates a user of each role in `roles` (<role>@browser.test, display
// name "Browser <role>", `password`) on the users page, as the signed-in
// `state`.
export async function createUsers(browser, base, state, roles, password) {
  const ctx = await browser.newContext({ baseURL: base, serviceWorkers: "block",
    storageState: { cookies: state.cookies, origins: [] } });
  const page = await ctx.newPage();
  await page.goto("/admin/users");
  for (const role of roles) {
    await page.fill("#user-email", `${role}@browser.test`);
    await page.fill("#user-display-name", `Browser ${role}`);
    await page.fill("#user-password", password);
    await page.selectOption("#user-role", role);
    await Promise.all([page.waitForURL("**/admin/users?created=1"),
      page.click("form[action='/admin/users/create'] button[type=submit]")]);
  }
  await ctx.close();
}

// For a file of page tests: Chromium is launched and the first
// administrator (PELLOMAR_BROWSER_EMAIL, PELLOMAR_BROWSER_PASSWORD) signed
// in before its tests, and the browser is closed after them. `newPage()`
// opens a page of that administrator (service workers blocked) in a
// context of its own.
export function signedInSession() {
  const session = {
    base: requiredEnv("PELLOMAR_BROWSER_BASE_URL"),
    artifacts: requiredEnv("PELLOMAR_BROWSER_ARTIFACTS"),
    browser: null,
    state: null,
    async newPage() {
      const ctx = await session.browser.newContext({ baseURL: session.base, serviceWorkers: "block",
        storageState: { cookies: session.state.cookies, origins: [] } });
      return { ctx, page: await ctx.newPage() };
    },
  };
  before(async () => {
    session.browser = await launchChromium(session.artifacts);
    session.state = await signInAs(session.browser, session.base, requiredEnv("PELLOMAR_BROWSER_EMAIL"),
      requiredEnv("PELLOMAR_BROWSER_PASSWORD"));
  });
  after(async () => {
    if (session.browser) await session.browser.close();
  });
  return session;
}
