// Loads one page in headless Chromium and prints, as one JSON line, what the
// page's script left in window.result (it calls the data service with fetch).
//   node http_browser.mjs <page url> [host-resolver rules]
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [url, rules] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), 'vmr-chromium-'));
// A fresh profile directory for every run (Playwright passes it to Chromium
// as --user-data-dir).
const args = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
if (rules) args.push(`--host-resolver-rules=${rules}`);
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium', headless: true, args,
});
try {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => window.result !== undefined, null, { timeout: 20000 });
  console.log(JSON.stringify(await page.evaluate(() => window.result)));
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
