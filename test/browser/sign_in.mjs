// Signing in through the console's login page, as the browser tests do it.
import { execFileSync } from "node:child_process";
import { after, before } from "node:test";
import { launchSetUp, requiredEnv } from "./harness.mjs";

// The second-factor secrets set up by signInAs in this file, by e-mail,
// and the last code each one confirmed: a repeated sign-in (a new browser
// after a stalled one) answers /mfa/verify, where a code already used is
// refused.
const factors = new Map();

async function freshCode(email) {
  const f = factors.get(email);
  for (;;) {
    const code = execFileSync("oathtool", ["--totp", "-b", "--", f.secret]).toString().trim();
    if (code !== f.used) {
      f.used = code;
      return code;
    }
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

// Signs in with `email` and `password`; the first sign-in of an owner must
// set up a second factor, which the code of oathtool confirms, and a later
// one in this file answers it. Other roles land on the cockpit at once.
// The storage state of the signed-in browser.
export async function signInAs(browser, base, email, password) {
  const ctx = await browser.newContext({ baseURL: base, serviceWorkers: "block" });
  const page = await ctx.newPage();
  await page.goto("/login");
  await page.fill("#email", email);
  await page.fill("#password", password);
  const landings = ["/mfa/setup", "/mfa/verify", "/admin/dashboard"];
  await Promise.all([page.waitForURL((u) => landings.includes(u.pathname)),
    page.click("form[action='/login'] button[type=submit]")]);
  const landed = new URL(page.url()).pathname;
  if (landed === "/mfa/setup") {
    const secret = (await page.textContent(".mfa-secret code")).trim();
    factors.set(email, { secret, used: "" });
    await page.fill("#totp_code", await freshCode(email));
    await page.click("form[action='/mfa/setup'] button[type=submit]");
    await page.waitForSelector(".recovery-codes");
  } else if (landed === "/mfa/verify") {
    if (!factors.has(email)) throw new Error(`${email} has a second factor this file did not set up`);
    await page.fill("#totp_code", await freshCode(email));
    await Promise.all([page.waitForURL((u) => u.pathname === "/admin/dashboard"),
      page.click("form[action='/mfa/verify'] button[type=submit]")]);
  }
  const state = await ctx.storageState();
  await ctx.close();
  return state;
}

// Creates a user of each role in `roles` (<role>@browser.test, display
// name "Browser <role>", `password`) on the users page, as the signed-in
// `state`; a user the page lists already is left as it is.
export async function createUsers(browser, base, state, roles, password) {
  const ctx = await browser.newContext({ baseURL: base, serviceWorkers: "block",
    storageState: { cookies: state.cookies, origins: [] } });
  const page = await ctx.newPage();
  await page.goto("/admin/users");
  for (const role of roles) {
    // Made already by an earlier try of the same setup.
    if (await page.locator(".muted.small", { hasText: `${role}@browser.test` }).count()) continue;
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
    close: null,
    state: null,
    async newPage() {
      const ctx = await session.browser.newContext({ baseURL: session.base, serviceWorkers: "block",
        storageState: { cookies: session.state.cookies, origins: [] } });
      return { ctx, page: await ctx.newPage() };
    },
  };
  before(async () => {
    const { browser, close, value } = await launchSetUp(session.artifacts, (b) =>
      signInAs(b, session.base, requiredEnv("PELLOMAR_BROWSER_EMAIL"), requiredEnv("PELLOMAR_BROWSER_PASSWORD")));
    session.browser = browser;
    session.close = close;
    session.state = value;
  });
  after(async () => {
    if (session.close) await session.close();
  });
  return session;
}
