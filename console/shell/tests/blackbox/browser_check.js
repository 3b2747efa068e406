// Opens pages one after another in one Chromium (playwright-core, the
// system's browser) and waits on each for its checks, script expressions
// evaluated in the page, to give a true value. Prints one JSON object: per check whether it held and the
// value of its "show" expression at the end, the console errors and page
// errors, and every address the page asked for.
// Usage: node browser_check.js CONFIG.json
// CONFIG: { "pages": [{ "url", "checks": [{ "name", "until", "show", "timeoutMs" }] }] }
'use strict';
const fs = require('fs');
const { chromium } = require('playwright-core');

async function main() {
  const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const args = ['--autoplay-policy=no-user-gesture-required'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({
    executablePath: config.executablePath || '/usr/bin/chromium', headless: true, args });
  const result = { checks: [], errors: [], requests: [] };
  try {
    const page = await browser.newPage();
    page.on('console', (message) => {
      if (message.type() === 'error') {
        const where = message.location();
        result.errors.push(message.text() + (where && where.url ? ' (' + where.url + ')' : ''));
      }
    });
    page.on('pageerror', (error) => result.errors.push('page error: ' + error.message));
    page.on('request', (request) => result.requests.push(request.url()));
    // Dialogs (alert) would block the page: dismiss and count them as errors.
    page.on('dialog', (dialog) => {
      result.errors.push('dialog: ' + dialog.message());
      dialog.dismiss().catch(() => {});
    });
    for (const visit of config.pages) {
      await page.goto(visit.url, { waitUntil: 'load', timeout: 60000 });
      for (const check of visit.checks) {
        let ok = true;
        try {
          await page.waitForFunction(check.until, null, { timeout: check.timeoutMs || 30000, polling: 200 });
        } catch (error) {
          ok = false;
        }
        let shown = null;
        try {
          shown = check.show ? await page.evaluate(check.show) : null;
        } catch (error) {
          shown = 'show failed: ' + error.message;
        }
        result.checks.push({ name: check.name, ok, shown });
      }
    }
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((error) => {
  process.stderr.write('browser_check: ' + (error && error.stack || error) + '\n');
  process.exit(1);
});
