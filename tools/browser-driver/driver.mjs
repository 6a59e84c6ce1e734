// Drives Debian's chromium (headless, through puppeteer-core; no browser is
// downloaded) through a list of steps given as one JSON array argument, and
// prints one JSON line per step that reports something. Exits 1 with the
// failing step on standard error.
//
//   node driver.mjs '[{"goto":"file:///…/open-ui-….html"},{"waitText":"Unlock"},{"url":true}]'
//
// Steps (one key each, besides options):
//   goto URL                       navigate and wait for the load
//   waitText TEXT                  wait until the page's text holds TEXT
//   waitSelector SELECTOR          wait until it exists
//   fill SELECTOR, value           type into a field
//   select SELECTOR, value         choose an option
//   click SELECTOR                 click and wait for the navigation it starts
//   clickNoWait SELECTOR           click without waiting
//   text SELECTOR                  report {"text": …}
//   url                            report {"url": …}
//   status                         report {"status": …} of the last navigation
//   body                           report {"body": …} (the page's text)
//   deleteCookies                  delete every cookie over the DevTools protocol
//   evaluate JS                    report {"value": …} of an expression
//   newPage                        continue in a new tab
import puppeteer from "puppeteer-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const steps = JSON.parse(process.argv[2] ?? "[]");
const executablePath = process.env.QS_CHROMIUM ?? "/usr/bin/chromium";
const profile = mkdtempSync(join(tmpdir(), "qs-browser-"));
const timeout = 20000;

const browser = await puppeteer.launch({
  executablePath,
  headless: true,
  userDataDir: profile,
  args: ["--no-sandbox", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
         "--allow-file-access-from-files"],
});
let page = await browser.newPage();
let last = null;
let failed = null;
try {
  for (const step of steps) {
    try {
      if (step.goto) {
        last = await page.goto(step.goto, { waitUntil: "load", timeout });
      } else if (step.waitText) {
        await page.waitForFunction((t) => document.body && document.body.innerText.includes(t),
                                   { timeout, polling: 100 }, step.waitText);
      } else if (step.waitSelector) {
        await page.waitForSelector(step.waitSelector, { timeout });
      } else if (step.fill) {
        await page.type(step.fill, step.value);
      } else if (step.select) {
        await page.select(step.select, step.value);
      } else if (step.click) {
        [last] = await Promise.all([page.waitForNavigation({ timeout }), page.click(step.click)]);
      } else if (step.clickNoWait) {
        await page.click(step.clickNoWait);
      } else if (step.text) {
        const text = await page.$eval(step.text, (e) => e.textContent);
        console.log(JSON.stringify({ text }));
      } else if (step.url) {
        console.log(JSON.stringify({ url: page.url() }));
      } else if (step.status) {
        console.log(JSON.stringify({ status: last ? last.status() : 0 }));
      } else if (step.body) {
        console.log(JSON.stringify({ body: await page.evaluate(() => document.body.innerText) }));
      } else if (step.deleteCookies) {
        const cdp = await page.createCDPSession();
        await cdp.send("Network.clearBrowserCookies");
        await cdp.detach();
      } else if (step.evaluate) {
        console.log(JSON.stringify({ value: await page.evaluate(step.evaluate) }));
      } else if (step.newPage) {
        page = await browser.newPage();
      } else {
        throw new Error("unknown step");
      }
    } catch (e) {
      failed = `step ${JSON.stringify(step)}: ${e.message}`;
      break;
    }
  }
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
if (failed) {
  console.error(failed);
  process.exit(1);
}
