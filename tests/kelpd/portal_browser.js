// Chromium as a device of the house (portal_house_test.cpp starts it in the
// LAN namespace through WRAPPER, with no proxy settings; names ending in
// .test go to the internet namespace's origin):
//
//   node portal_browser.js login WRAPPER URL OUT_DIR
//     URL needs a login: the browser lands on the login page, which names
//     the reason and lists the child "kid"; the child logs in with its
//     password "kidpw" and is sent on to URL, which is the origin's page.
//     Screenshot: portal-login-page.png.
//   node portal_browser.js pause WRAPPER URL OUT_DIR
//     URL is blocked in global mode: the block page carries the pause form;
//     a parent types the parents' password "parentpw", and the browser is
//     sent back to URL, now the origin's page. Screenshot:
//     kelpd-block-page-pause.png.
//
// Exit status: 0 passed, 1 failed, 77 skipped.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');

const SKIP = 77;
const [what, wrapper, url, outDir] = process.argv.slice(2);
const browserModules = path.join(__dirname, '..', 'browser', 'node_modules');
const portal = 'http://10.0.1.1:3129';

async function main() {
  if (!outDir || (what !== 'login' && what !== 'pause')) {
    console.error('usage: portal_browser.js login|pause WRAPPER URL OUT_DIR');
    return 2;
  }
  if (!fs.existsSync(path.join(browserModules, 'playwright-core'))) {
    console.log('SKIP: npm ci in tests/browser first');
    return SKIP;
  }
  const { chromium } = require(path.join(browserModules, 'playwright-core'));
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', '--disable-features=HttpsUpgrades',
                '--host-resolver-rules=MAP *.test 10.0.2.2'];
  if (process.getuid() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: wrapper, args, chromiumSandbox: false, headless: true });
  try {
    const page = await browser.newPage({ viewport: { width: 900, height: 720 } });
    fs.mkdirSync(outDir, { recursive: true });
    const origin = "the origin's own page";
    if (what === 'login') {
      const response = await page.goto(url, { waitUntil: 'load', timeout: 15000 });
      assert.strictEqual(response.status(), 200);
      assert.ok(page.url().startsWith(portal + '/login?why=6'), page.url());
      const body = await page.textContent('body');
      assert.match(body, /Nobody is logged in on this device\./);
      assert.deepStrictEqual(await page.locator('select[name=user] option').allTextContents(), ['kid']);
      await page.screenshot({ path: path.join(outDir, 'portal-login-page.png'), fullPage: true });
      await page.selectOption('select[name=user]', 'kid');
      await page.fill('input[name=password]', 'kidpw');
      await Promise.all([page.waitForURL(url, { timeout: 15000 }), page.click('button[type=submit]')]);
      assert.match(await page.textContent('body'), new RegExp(origin));
      console.log('ok - logged in on the login page and sent on to ' + url);
    } else {
      const response = await page.goto(url, { waitUntil: 'load', timeout: 15000 });
      assert.strictEqual(response.status(), 403);
      assert.strictEqual(await page.locator('#pause_form').count(), 1, 'no pause form on the block page');
      assert.strictEqual(await page.getAttribute('#pause_form', 'action'), portal + '/pause');
      await page.screenshot({ path: path.join(outDir, 'kelpd-block-page-pause.png'), fullPage: true });
      await page.selectOption('#pause_form select[name=duration]', '4');
      await page.fill('#pause_form input[name=password]', 'parentpw');
      await Promise.all([page.waitForURL(url, { timeout: 15000 }), page.click('#pause_form button[type=submit]')]);
      assert.match(await page.textContent('body'), new RegExp(origin));
      console.log('ok - paused from the block page and sent back to ' + url);
    }
    return 0;
  } finally {
    await browser.close().catch(() => {});
  }
}

main().then((code) => process.exit(code), (e) => {
  console.log('not ok - ' + (e && e.stack || e));
  process.exit(1);
});
