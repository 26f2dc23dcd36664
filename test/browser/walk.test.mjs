// The walk over every page of the console in headless Chromium, for each
// role, in both languages, on a laptop and a phone (see
// shell_browser_test.cpp). Its own file, so that it has a console and a
// time budget of its own beside the shell's page tests.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launchSetUp, requiredEnv } from "./harness.mjs";
import { createUsers, signInAs } from "./sign_in.mjs";

const BASE = requiredEnv("PELLOMAR_BROWSER_BASE_URL");
const EMAIL = requiredEnv("PELLOMAR_BROWSER_EMAIL");
const PASSWORD = requiredEnv("PELLOMAR_BROWSER_PASSWORD");
const ARTIFACTS = requiredEnv("PELLOMAR_BROWSER_ARTIFACTS");
const ROLE_PASSWORD = "Rollen-Passwort-2026";

let browser;
let closeBrowser;
const accounts = {}; // role -> storage state of a signed-in browser

before(async () => {
  ({ browser, close: closeBrowser } = await launchSetUp(ARTIFACTS, async (b) => {
    accounts.owner = await signInAs(b, BASE, EMAIL, PASSWORD);
    await createUsers(b, BASE, accounts.owner, ["operator", "viewer"], ROLE_PASSWORD);
    accounts.operator = await signInAs(b, BASE, "operator@browser.test", ROLE_PASSWORD);
    accounts.viewer = await signInAs(b, BASE, "viewer@browser.test", ROLE_PASSWORD);
  }));
});

after(async () => {
  if (closeBrowser) await closeBrowser();
});

async function openPage({ state, viewport, locale }) {
  const ctx = await browser.newContext({
    baseURL: BASE,
    viewport,
    serviceWorkers: "block",
    storageState: { cookies: state.cookies, origins: [] },
  });
  if (locale !== "de") await ctx.addCookies([{ name: "lang", value: locale, url: BASE }]);
  return { ctx, page: await ctx.newPage() };
}

// One round trip through the page's network stack: answers that arrived
// before it have been handed to their scripts when it returns.
async function settle(page) {
  await page.evaluate(() => fetch("/static/icon.svg", { cache: "no-store" }).then((r) => r.text()));
}

// One walk over every page the navigation offers (and the pages those
// link to), for each role, in both languages, on a laptop and a phone. A
// page fails on: horizontal overflow of the document; a console error, a
// script error or a failed request; a table cell covered by the sticky
// actions column; a date and time, or an amount, that breaks across
// lines; a decimal number in the other locale's form; the active
// navigation entry out of sight; an entry the role may not open.
// Entries whose page the console does not serve yet answer 404: they are
// listed on the output and skipped, nothing else is excused.
const VIEWPORTS = [{ width: 1366, height: 900 }, { width: 390, height: 844 }];
// Pages without an entry of their own, opened when the role may.
const EXTRA = ["/admin/scim"];

function inspect({ locale, desktop }) {
  const problems = [];
  const root = document.documentElement;
  if (root.scrollWidth > root.clientWidth) {
    problems.push(`the document is ${root.scrollWidth}px wide in a ${root.clientWidth}px window`);
  }
  if (!document.querySelector(".page-header h1")?.textContent.trim()) problems.push("no page title");
  const active = document.querySelector(".app-nav a.nav-link.active");
  const side = document.getElementById("app-sidebar");
  if (desktop && active) {
    const a = active.getBoundingClientRect();
    const s = side.getBoundingClientRect();
    if (a.top < s.top || a.bottom > Math.min(s.bottom, window.innerHeight)) {
      problems.push(`the active entry "${active.textContent.trim()}" is out of sight`);
    }
  }
  // Texts: numbers in the locale's form, dates and times in one piece.
  const raw = "code, pre, .mono, [translate='no'], script, style, textarea, option";
  const foreign = locale === "en" ? /(?<![\d.,])\d+,\d+(?![\d.,])/ : /(?<![\d.,])\d+\.\d+(?![\d.,])/;
  // Dates with their times, and amounts with their units, stay in one piece.
  const stamp = new RegExp([/\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}(?::\d{2})?Z?/, /\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}/,
    /\d+(?:[.,]\d+)? (?:B|KiB|MiB|GiB|TiB|PiB)\b/].map((r) => r.source).join("|"), "g");
  const texts = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = texts.nextNode(); n; n = texts.nextNode()) {
    const el = n.parentElement;
    if (!el || el.closest(raw) || el.getClientRects().length === 0) continue;
    // Versions of named standards ("SCIM 2.0") are names, not numbers.
    const m = n.textContent.replace(/\b(?:SCIM|OAuth|TLS|HTTP|SAML|WCAG)[ -]\d+\.\d+/g, "").match(foreign);
    if (m) problems.push(`the number "${m[0]}" in "${n.textContent.trim().slice(0, 80)}"`);
    for (const s of n.textContent.matchAll(stamp)) {
      const range = document.createRange();
      range.setStart(n, s.index);
      range.setEnd(n, s.index + s[0].length);
      if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) {
        problems.push(`"${s[0]}" breaks across lines`);
      }
    }
  }
  // Tables: a sticky column covers no other cell of its row, as the page
  // is first shown (a table that outgrows its card at this width would
  // hide the columns under it until scrolled).
  for (const wrap of document.querySelectorAll(".table-wrap")) {
    wrap.scrollLeft = 0;
    const heads = [...wrap.querySelectorAll("thead th")].map((th) => th.textContent.trim());
    for (const row of wrap.querySelectorAll("tr")) {
      const cells = [...row.children];
      const sticky = cells.filter((c) => {
        const st = getComputedStyle(c);
        return st.position === "sticky" && st.right !== "auto";
      });
      for (const sc of sticky) {
        const sb = sc.getBoundingClientRect();
        cells.forEach((c, k) => {
          if (sticky.includes(c)) return;
          const b = c.getBoundingClientRect();
          if (Math.min(b.right, sb.right) - Math.max(b.left, sb.left) > 1) {
            problems.push(`the sticky column covers "${heads[k] || c.textContent.trim().slice(0, 30)}"`);
          }
        });
      }
    }
  }
  window.scrollTo(0, 0);
  return [...new Set(problems)];
}

for (const role of ["owner", "operator", "viewer"]) {
  for (const viewport of VIEWPORTS) {
    test(`walk: ${role} at ${viewport.width} × ${viewport.height}, German and English`, { timeout: 150000 }, async () => {
      const problems = [];
      const notServed = new Set();
      // Both languages at once: each in its own browser context.
      await Promise.all(["de", "en"].map(async (locale) => {
        const { ctx, page } = await openPage({ state: accounts[role], viewport, locale });
        const events = [];
        page.on("console", (m) => { if (m.type() === "error") events.push(`console: ${m.text()}`); });
        page.on("pageerror", (e) => events.push(`script: ${e.message}`));
        // A request that leaving the page cancels (a poll in flight) is no
      // fault of the page; every other failure is.
      page.on("requestfailed", (r) => {
        const why = r.failure()?.errorText;
        if (why !== "net::ERR_ABORTED") events.push(`failed: ${r.url()} ${why}`);
      });
        page.on("response", (r) => { if (r.status() >= 400) events.push(`${r.status()}: ${r.url()}`); });

        // The about page is open to every role; its sidebar names the rest.
        const queue = [{ href: "/admin/about", offered: true }, ...EXTRA.map((href) => ({ href, offered: false }))];
        const seen = new Set();
        let navRead = false;
        while (queue.length) {
          const { href, offered: fromNav } = queue.shift();
          const pathOnly = href.split("?")[0];
          if (seen.has(pathOnly)) continue;
          seen.add(pathOnly);
          const where = `${role} ${locale} ${viewport.width}px ${href}`;
          // A plain request first: a page the console does not serve, or
          // may not show this role, is not drawn at all.
          const probe = await ctx.request.get(href, { maxRedirects: 0 });
          if (probe.status() === 404) {
            notServed.add(pathOnly);
            continue;
          }
          if (probe.status() === 403 && !fromNav) continue;
          if (probe.status() !== 200) {
            problems.push(`${where}: answered ${probe.status()}${fromNav ? " though the navigation offers it" : ""}`);
            continue;
          }
          events.length = 0;
          const answer = await page.goto(href);
          if (answer.status() !== 200) {
            problems.push(`${where}: answered ${answer.status()} to the browser`);
            continue;
          }
          if (!navRead) {
            navRead = true;
            const offered = await page.$$eval(".app-nav a.nav-link", (as) => as.map((a) => a.getAttribute("href")));
            queue.unshift(...offered.map((h) => ({ href: h, offered: true })));
          }
          for (const p of await page.evaluate(inspect, { locale, desktop: viewport.width > 768 })) problems.push(`${where}: ${p}`);
          await settle(page);
          for (const e of events) problems.push(`${where}: ${e}`);
          // A picture of each page for a person to look at: the owner's,
          // who sees every page. The other roles' pages differ only in what
          // they may open, which the checks above cover; drawing them too
          // cost the walk more time than everything else together.
          if (role === "owner") {
            const slug = pathOnly.replace(/^\/admin\//, "").replaceAll("/", "-");
            await page.screenshot({ path: path.join(ARTIFACTS, `walk-${role}-${locale}-${viewport.width}-${slug}.png`),
              fullPage: true });
          }
          // The pages this one links to, once.
          const links = await page.$$eval(".app-content a[href^='/admin/']", (as) => as.map((a) => a.getAttribute("href")));
          for (const l of links) {
            if (!/\.(csv|json|pdf|zip)(\?|$)/.test(l)) queue.push({ href: l, offered: false });
          }
        }
        await ctx.close();
      }));
      if (notServed.size) console.log(`# ${role}: not served yet (skipped): ${[...notServed].sort().join(" ")}`);
      assert.deepEqual(problems, []);
    });
  }
}
