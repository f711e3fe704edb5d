// Daily time on the real settings page, through the real guardpanel program
// behind lighttpd, in Chromium: a parent adds a Games budget with a weekday
// and a weekend value and one day apart, sees it in words with today's
// used and left, adds 15 minutes after a question, is refused on a stale
// page, and removes the budget after a question; changes typed elsewhere
// travel unsaved.
//
//   node budgets.test.js BUILD_DIR [OUT_DIR]
//
// Screenshot: budgets-section.png in OUT_DIR.
// Exit status: 0 passed, 1 failed, 77 skipped (something it needs is missing).
'use strict';

const assert = require('assert');
const path = require('path');
const { runScenario } = require('./harness');

const HASH = '0123456789abcdef0123456789abcdef';
const buildDir = process.argv[2];
const outDir = process.argv[3] || (buildDir && path.join(buildDir, 'tests', 'browser'));

async function scenario(world, step) {
  const stored = {
    url_filter_enable: '1', per_user_setting: '0', idle_timeout: '1800', superuser_pass: HASH,
    user0_pass: HASH, default_category_preset: '2', default_category_custom: '',
  };
  for (const [k, v] of Object.entries(stored)) world.setStore('url_filtering', k, v);

  const context = await world.browser.newContext({ viewport: { width: 1100, height: 900 } });
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const send = (action) => Promise.all([page.waitForNavigation({ waitUntil: 'load' }), action()]);
  const budgets = () => Object.fromEntries(Object.entries(world.storeKeys()).filter(([k]) => k.startsWith('time_budgets.')));
  const status = () => page.locator('#status').textContent();
  const row = () => page.locator('#budgets_table tbody tr').first();

  await page.goto(world.pageUrl);

  await step('a Games budget is added with a day apart, and the filter is told', async () => {
    assert.strictEqual(await page.locator('#budgets_empty').isVisible(), true);
    const hups = world.hups();
    await page.fill('#idle_timeout', '900');
    await page.selectOption('#ui_budget_profile', '-1');
    await page.fill('#ui_budget_weekday', '60');
    await page.fill('#ui_budget_weekend', '120');
    await page.click('#budget_days summary');
    await page.fill('#ui_budget_day_3', '0');
    await page.uncheck('#ui_budget_all');
    await page.selectOption('#ui_budget_cats', { label: 'Games' });
    await send(() => page.click('#budget_save'));
    assert.deepStrictEqual(budgets(), { 'time_budgets.default_budget_0': '120 60 60 0 60 60 120;19' });
    assert.match(await status(), /Daily time .*saved at \d\d:\d\d: the filter has taken it up\./);
    assert.ok(world.hups() > hups, 'the daemon was signalled');
    assert.strictEqual(await page.inputValue('#idle_timeout'), '900', 'the unsaved change travelled');
    assert.strictEqual(world.storeKeys()['url_filtering.idle_timeout'], '1800');
    assert.strictEqual(await row().locator('.budget_scope').textContent(), 'Games');
    assert.match(await row().locator('.budget_minutes').textContent(), /Mon 60, Tue 60, Wed 0, Thu 60, Fri 60, Sat 120, Sun 120/);
    assert.match(await row().locator('.budget_used').textContent(), /^0 of \d+ minutes$/);
  });

  await step('"+15" asks first and adds 15 minutes today', async () => {
    const before = Number((await row().locator('.budget_used').textContent()).match(/of (\d+)/)[1]);
    const asked = dialogs.length;
    await send(() => row().locator('button.budget_add[data-minutes="15"]').click());
    assert.match(dialogs.slice(asked).join('\n'), /Add 15 minutes today for Every device\?/);
    assert.match(await status(), /Time .*added at \d\d:\d\d/);
    assert.strictEqual(await row().locator('.budget_used').textContent(), `0 of ${before + 15} minutes`);
    assert.strictEqual(await row().locator('.budget_left').textContent(), `${before + 15} minutes`);
    await page.locator('#sec_budgets').screenshot({ path: path.join(world.outDir, 'budgets-section.png') });
  });

  await step('a budget changed elsewhere is refused, nothing written', async () => {
    world.setStore('time_budgets', 'default_budget_0', '30 30 30 30 30 30 30;all');
    await send(() => row().locator('button.budget_remove').click());
    assert.match(await page.content(), /changed elsewhere meanwhile; reload/);
    assert.strictEqual(budgets()['time_budgets.default_budget_0'], '30 30 30 30 30 30 30;all');
    await page.goto(world.pageUrl);
  });

  await step('removing asks first', async () => {
    const asked = dialogs.length;
    await send(() => row().locator('button.budget_remove').click());
    assert.match(dialogs.slice(asked).join('\n'), /Remove this daily time for Every device\?/);
    assert.deepStrictEqual(budgets(), {});
    assert.strictEqual(await page.locator('#budgets_empty').isVisible(), true);
  });

  assert.deepStrictEqual(errors, [], 'no script errors');
  await context.close();
}

runScenario('budgets.test.js BUILD_DIR [OUT_DIR]', buildDir, outDir, scenario)
  .then((code) => process.exit(code), (e) => { console.error(e); process.exit(1); });
