// The devices section of the settings page in a real browser, through the
// real guardpanel program behind lighttpd: a child's login written into the
// client table (as the login portal writes it) is shown and logged out; a
// pause of filtering is started for a device with a duration of the
// portal's setting and ended. Changes typed elsewhere on the page and not
// saved yet travel through these commands, unsaved. A host name with markup
// stays text.
//
//   node devices.test.js BUILD_DIR [OUT_DIR]
//
// Screenshots: devices-section.png (a login and a pause shown) and
// devices-phone.png (the same section on a 390-pixel screen) in OUT_DIR.
// Exit status: 0 passed, 1 failed, 77 skipped (something it needs is missing).
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { runScenario } = require('./harness');

const HASH = '0123456789abcdef0123456789abcdef';
const LAPTOP = '02:00:00:00:00:0a';
const TABLET = '02:00:00:00:00:0b';
const TABLET_NAME = "<b>Tom's</b>&tablet";

const buildDir = process.argv[2];
const outDir = process.argv[3] || (buildDir && path.join(buildDir, 'tests', 'browser'));

// The pause fields of a device's record, read from the table file in the
// record layout (3312-byte slots, host byte order).
function pauseOf(world, mac) {
  const table = fs.readFileSync(path.join(world.root, 'var', 'run', 'zvclients.tbl'));
  const want = Buffer.from(mac.split(':').map((h) => parseInt(h, 16)));
  for (let off = 0; off + 3312 <= table.length; off += 3312) {
    if (table.readInt32LE(off + 12) === 0 || !table.subarray(off, off + 6).equals(want)) continue;
    return { active: table.readInt16LE(off + 3288), duration: table.readInt32LE(off + 3284),
             end: table.readInt32LE(off + 3292) };
  }
  return null;
}

async function scenario(world, step) {
  const stored = {
    url_filter_enable: '1', per_user_setting: '1', idle_timeout: '1800', superuser_pass: HASH,
    user0_pass: HASH, default_category_preset: '2', default_category_custom: '',
    user1_name: 'kid', user1_pass: HASH, user1_status: '1', user1_category_preset: '3',
    user1_category_custom: '',
  };
  for (const [k, v] of Object.entries(stored)) world.setStore('url_filtering', k, v);
  world.setStore('kelpd', 'pause_durations', '5,60,3600');
  world.clientTool('add', '192.168.1.20', LAPTOP, 'laptop');
  world.clientTool('add', '192.168.1.21', TABLET, TABLET_NAME);
  world.clientTool('login', LAPTOP, 'kid', '1');

  const context = await world.browser.newContext({ viewport: { width: 1100, height: 900 } });
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const send = (action) => Promise.all([page.waitForNavigation({ waitUntil: 'load' }), action()]);
  const row = (mac) => page.locator(`#devices_table tr[data-mac="${mac}"]`);
  const status = () => page.locator('#status').textContent();

  await page.goto(world.pageUrl);

  await step('the section lists both devices, the login in words', async () => {
    assert.strictEqual(await page.locator('#devices_table').isVisible(), true);
    assert.strictEqual(await page.locator('#devices_empty').isVisible(), false);
    const laptop = await row(LAPTOP).innerText();
    assert.match(laptop, /laptop/);
    assert.match(laptop, /02:00:00:00:00:0a/);
    assert.match(laptop, /192\.168\.1\.20/);
    assert.match(laptop, /kid, logged in since \d\d:\d\d \(just now\)/);
    assert.match(laptop, /Filtered/);
    assert.strictEqual(await row(TABLET).locator('.dev_name').textContent(), TABLET_NAME);
    assert.strictEqual(await page.locator('#devices_table b').count(), 0, 'the host name stays text');
    assert.match(await row(TABLET).innerText(), /Nobody is logged in/);
    // Each child logs in here: no device is paused.
    assert.strictEqual(await page.locator('#devices_table button.dev_pause').count(), 0);
    assert.match(await row(TABLET).innerText(), /No pause: each child logs in/);
  });

  await step('with the same rules for every device, a pause starts for the chosen duration; unsaved changes travel, unsaved', async () => {
    world.setStore('url_filtering', 'per_user_setting', '0');
    await page.goto(world.pageUrl);
    assert.deepStrictEqual(await row(TABLET).locator('select.dev_duration option').allTextContents(),
                           ['5 seconds', '1 minute', '1 hour']);
    await page.fill('#idle_timeout', '900');
    await row(TABLET).locator('select.dev_duration').selectOption('3600');
    const before = Math.floor(Date.now() / 1000);
    await send(() => row(TABLET).locator('button.dev_pause').click());
    const p = pauseOf(world, TABLET);
    assert.strictEqual(p.active, 1);
    assert.strictEqual(p.duration, 3600);
    assert.ok(p.end >= before + 3600 - 1 && p.end <= Math.floor(Date.now() / 1000) + 3600, JSON.stringify(p));
    assert.strictEqual(pauseOf(world, LAPTOP).active, 0);
    assert.match(await row(TABLET).innerText(), /Filtering paused until \d\d:\d\d \(1 hour left\)/);
    // "End the pause" stands on one line, as tall as the one-word "Log out",
    // also where no other row widens the column (every device paused).
    const logoutBox = await row(LAPTOP).locator('button.dev_logout').boundingBox();
    await row(LAPTOP).evaluate((tr) => { tr.style.display = 'none'; });
    const endBox = await row(TABLET).locator('button.dev_pause_end').boundingBox();
    await row(LAPTOP).evaluate((tr) => { tr.style.display = ''; });
    assert.ok(Math.abs(endBox.height - logoutBox.height) <= 1, JSON.stringify({ endBox, logoutBox }));
    assert.match(await status(), /Filtering of device \u201c<b>Tom's<\/b>&tablet\u201d paused at \d\d:\d\d\./);
    assert.strictEqual(await page.inputValue('#idle_timeout'), '900');
    assert.strictEqual(world.storeKeys()['url_filtering.idle_timeout'], '1800');
    assert.strictEqual(await page.locator('#sec_general .unsaved_mark').isVisible(), true);
  });

  await step('screenshots of the section', async () => {
    await page.locator('#sec_devices').screenshot({ path: path.join(world.outDir, 'devices-section.png') });
    const phone = await context.newPage();
    await phone.setViewportSize({ width: 390, height: 844 });
    await phone.goto(world.pageUrl);
    await phone.locator('#sec_devices').screenshot({ path: path.join(world.outDir, 'devices-phone.png') });
    const wide = await phone.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= 390, 'the page fits a phone screen: ' + wide);
    await phone.close();
  });

  await step('log out ends the login shown, after asking', async () => {
    const asked = dialogs.length;
    await send(() => row(LAPTOP).locator('button.dev_logout').click());
    assert.match(dialogs.slice(asked).join('\n'), /Log kid out at laptop\?/);
    assert.deepStrictEqual(world.logins(), { [LAPTOP]: null, [TABLET]: null });
    assert.match(await row(LAPTOP).innerText(), /Nobody is logged in/);
    assert.strictEqual(await row(LAPTOP).locator('button.dev_logout').count(), 0);
    assert.match(await status(), /Device \u201claptop\u201d logged out at \d\d:\d\d\./);
  });

  await step('a login made after the page was shown is not logged out by it', async () => {
    world.clientTool('login', LAPTOP, 'kid', '1');
    await page.goto(world.pageUrl);
    // Another login replaces the one shown before the parent presses the button.
    await new Promise((r) => setTimeout(r, 1100));
    world.clientTool('login', LAPTOP, 'kid', '1');
    await send(() => row(LAPTOP).locator('button.dev_logout').click());
    assert.match(await page.content(), /Someone else logged in at that device meanwhile\. Reload the page\./);
    assert.deepStrictEqual(world.logins(), { [LAPTOP]: 'kid', [TABLET]: null });
  });

  await step('the pause ends', async () => {
    await page.goto(world.pageUrl);
    await send(() => row(TABLET).locator('button.dev_pause_end').click());
    assert.strictEqual(pauseOf(world, TABLET).active, 0);
    assert.match(await row(TABLET).innerText(), /Filtered/);
    assert.strictEqual(await row(TABLET).locator('button.dev_pause').count(), 1);
    assert.match(await status(), /Filtering of device .* is on again since \d\d:\d\d\./);
  });

  assert.deepStrictEqual(errors, [], 'no script errors');
  await context.close();
}

runScenario('devices.test.js BUILD_DIR [OUT_DIR]', buildDir, outDir, scenario)
  .then((code) => process.exit(code), (e) => { console.error(e); process.exit(1); });
