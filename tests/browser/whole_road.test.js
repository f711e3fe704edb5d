// The whole road in a real browser: a parent's setting, a child's request,
// the block page, the count. The parts are the installed ones: guardpanel
// behind lighttpd (the harness's world), kelpd as the house's explicit
// proxy, zvrated with the demo database as its rating service, zvorigin as
// every demo web site, and the real hook script installipt.sh (its packet
// filter program a stand-in that only logs). Two browser contexts: the
// parent's, on the settings page, and the child's, with its proxy set to
// kelpd.
//
//   1. The parent turns filtering on with Gambling blocked and saves.
//   2. The child opens news.example (allowed: the site) and casino.example
//      (blocked: the block page naming Gambling).
//   3. The parent's page shows the counts.
//   4. The parent blocks Games instead of Gambling; the child's next
//      requests are decided the new way, and counted.
//
//   node whole_road.test.js BUILD_DIR [OUT_DIR]
//
// Screenshots of the block page and of the counts go to OUT_DIR. It runs in
// private IPC, network and pid namespaces of its own: every address is on
// their loopback, where the demo sites' port 80 is free, and nothing it
// started outlives it. Exit status: 0 passed,
// 1 failed, 77 skipped.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { runRoad } = require('./road');

const buildDir = process.argv[2];
const outDir = process.argv[3] || (buildDir && path.join(buildDir, 'tests', 'browser'));
const SITES = ['news.example', 'casino.example', 'games.example', 'poker.example'];

async function scenario({ world, nftLog, parent, child, loads, send, chooseOnly, counts, visit, reloaded }, step) {
  await step('the parent turns filtering on with Gambling blocked and saves', async () => {
    await parent.goto(world.pageUrl, { waitUntil: 'load' });
    assert.strictEqual(await parent.isChecked('#ui_enable'), false);
    const before = loads();
    await parent.check('#ui_enable');
    await chooseOnly(7);
    await parent.fill('#pcpwd1', 'Parent pass');
    await parent.fill('#pcpwd2', 'Parent pass');
    await send(() => parent.click('#save_settings'));
    const keys = world.storeKeys();
    assert.strictEqual(keys['url_filtering.url_filter_enable'], '1');
    assert.strictEqual(keys['url_filtering.default_category_preset'], '5');
    assert.strictEqual(keys['url_filtering.default_category_custom'], '07');
    // Switched on: the page ran the hook script, which signalled kelpd.
    assert.deepStrictEqual(world.hooks(), ['install']);
    await reloaded(before);
    assert.match(fs.readFileSync(nftLog, 'utf8'), /^nft -f -$/m);
  });

  await step('the child sees the allowed site and the block page', async () => {
    const news = await visit('http://news.example/');
    assert.deepStrictEqual(news, { status: 200, title: 'news.example', category: null });
    assert.match(await child.textContent('h1'), /^news\.example$/);
    const casino = await visit('http://casino.example/');
    assert.strictEqual(casino.status, 403);
    assert.match(casino.title, /^Site blocked: casino\.example/);
    assert.strictEqual(casino.category, 'Gambling');
    assert.match((await child.textContent('#site')).trim(), /^casino\.example/);
    await child.screenshot({ path: path.join(outDir, 'whole-road-block-page.png'), fullPage: true });
  });

  await step("the parent's page shows the counts", async () => {
    const c = await counts();
    assert.deepStrictEqual(c.Gambling, [1, 0, 1]);
    assert.deepStrictEqual(c['Adult/Mature Content'], [0, 0, 0]);
    const stats = parent.locator('#stats_tables .stat[data-owner="G"]');
    await stats.scrollIntoViewIfNeeded();
    await stats.screenshot({ path: path.join(outDir, 'whole-road-counts.png') });
  });

  await step("the parent blocks Games instead: the child's next requests are decided the new way", async () => {
    const before = loads();
    await chooseOnly(19);
    await send(() => parent.click('#save_settings'));
    assert.strictEqual(world.storeKeys()['url_filtering.default_category_custom'], '19');
    // Filtering stayed on: the page signalled kelpd itself, no hook run.
    assert.deepStrictEqual(world.hooks(), ['install']);
    await reloaded(before);
    const games = await visit('http://games.example/');
    assert.strictEqual(games.status, 403);
    assert.strictEqual(games.category, 'Games');
    const casino = await visit('http://casino.example/again');
    assert.deepStrictEqual(casino, { status: 200, title: 'casino.example', category: null });
    // The browser asks an allowed site for its icon too: that request is
    // counted as well, so the allowed count is at least one.
    const [attempts, allowed, blocked] = (await counts()).Gambling;
    assert.ok(allowed >= 1 && blocked === 1 && attempts === allowed + blocked,
              'the allowed Gambling request is not counted: ' + [attempts, allowed, blocked]);
    await parent.locator('#stats_tables .stat[data-owner="G"]').screenshot({ path: path.join(outDir, 'whole-road-counts-after.png') });
  });
}

runRoad('whole_road.test.js BUILD_DIR [OUT_DIR]', buildDir, outDir, { marker: 'ZV_WHOLE_ROAD_PRIVATE', sites: SITES }, scenario)
  .then((code) => process.exit(code), (e) => {
    console.log('not ok - ' + (e && e.stack || e));
    process.exit(1);
  });
