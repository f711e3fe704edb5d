// The parents' own lists and the activity log on the whole road, in a real
// browser: the installed settings page behind lighttpd, kelpd as the child's
// explicit proxy, zvrated with the demo database, zvorigin as every site,
// the real hook script (its packet filter program a stand-in).
//
//   1. The parent turns filtering on with Games blocked, allows
//      games.example (rated Games) and blocks unrated.example (not rated).
//   2. The child reaches games.example and gets the list's block page for
//      unrated.example.
//   3. The parent's activity log shows both lines with their reasons.
//   4. "Allow this site" on the log line of arcade.example (blocked as
//      Games) lets the child's next request through.
//   5. The parents' "Always allow" on the child's block page, with their
//      password, lets unrated.example through.
//
//   node lists_road.test.js BUILD_DIR [OUT_DIR]
//
// It runs in private IPC, network and pid namespaces of its own, like
// whole_road.test.js. Screenshots: lists-road-block-page.png and
// lists-road-log.png. Exit status: 0 passed, 1 failed, 77 skipped.
'use strict';

const assert = require('assert');
const path = require('path');
const { execFileSync } = require('child_process');
const { runRoad } = require('./road');

const buildDir = process.argv[2];
const outDir = process.argv[3] || (buildDir && path.join(buildDir, 'tests', 'browser'));
const SITES = ['news.example', 'games.example', 'arcade.example', 'unrated.example'];

async function scenario({ world, parent, child, loads, send, chooseOnly, visit, reloaded }, step) {
  // The sites section's commands and the log's: an action of the page each.
  const act = async (action) => {
    await Promise.all([parent.waitForNavigation({ waitUntil: 'load', timeout: 15000 }), action()]);
    const error = await parent.$('#error_message');
    if (error) throw new Error('the program answered with its error page: ' + await error.textContent());
  };

  await step('the parent turns filtering on with Games blocked, allows games.example and blocks unrated.example', async () => {
    await parent.goto(world.pageUrl, { waitUntil: 'load' });
    let before = loads();
    await parent.check('#ui_enable');
    await chooseOnly(19);
    await parent.fill('#pcpwd1', 'Parent pass');
    await parent.fill('#pcpwd2', 'Parent pass');
    await send(() => parent.click('#save_settings'));
    await reloaded(before);
    before = loads();
    await parent.fill('#ui_list_entry', 'games.example');
    await act(() => parent.click('#list_allow'));
    await reloaded(before);
    before = loads();
    await parent.fill('#ui_list_entry', 'unrated.example');
    await act(() => parent.click('#list_block'));
    await reloaded(before);
    const keys = world.storeKeys();
    assert.strictEqual(keys['site_lists.default_allow_0'], 'games.example');
    assert.strictEqual(keys['site_lists.default_block_0'], 'unrated.example');
  });

  await step("the child reaches the allowed site and gets the list's block page for the other", async () => {
    const games = await visit('http://games.example/');
    assert.deepStrictEqual(games, { status: 200, title: 'games.example', category: null });
    const unrated = await visit('http://unrated.example/');
    assert.strictEqual(unrated.status, 403);
    assert.match(unrated.category, /blocked by your parents' list/);
    await child.screenshot({ path: path.join(outDir, 'lists-road-block-page.png'), fullPage: true });
    const arcade = await visit('http://arcade.example/');
    assert.strictEqual(arcade.status, 403);
    assert.strictEqual(arcade.category, 'Games');
  });

  await step("the parent's activity log shows the lines with their reasons", async () => {
    await parent.goto(world.pageUrl, { waitUntil: 'load' });
    const line = (host) => parent.locator('#log_table tr[data-host="' + host + '"]').first();
    assert.match(await line('games.example').innerText(), /Allowed by your list/);
    assert.match(await line('unrated.example').innerText(), /Blocked by your list/);
    assert.match(await line('arcade.example').innerText(), /Blocked: Games/);
    assert.match(await line('arcade.example').innerText(), /127\.0\.0\.1/);
    await parent.locator('#sec_activity').screenshot({ path: path.join(outDir, 'lists-road-log.png') });
  });

  await step('"Allow this site" on a log line lets the next request through', async () => {
    const before = loads();
    await act(() => parent.locator('#log_table tr[data-host="arcade.example"] button.log_allow').first().click());
    await reloaded(before);
    assert.strictEqual(world.storeKeys()['site_lists.default_allow_1'], 'arcade.example');
    const arcade = await visit('http://arcade.example/again');
    assert.deepStrictEqual(arcade, { status: 200, title: 'arcade.example', category: null });
  });

  await step('"Always allow" on the block page, with the parents\' password, lets the site through', async () => {
    // The router knows every device of the house: the child's is in its table.
    execFileSync(path.join(world.prefix, 'bin', 'zvclient'), ['add', '127.0.0.1', '02:00:00:00:00:c1', 'child'],
                 { env: Object.assign({}, process.env, { ZV_ROOT: world.root }) });
    const before = loads();
    await visit('http://unrated.example/page');
    await child.fill('#pause_form input[name="password"]', 'Parent pass');
    const [response] = await Promise.all([child.waitForNavigation({ waitUntil: 'load', timeout: 20000 }),
                                          child.click('#allow_site')]);
    await reloaded(before).catch(async (e) => {
      throw new Error(e.message + ' at ' + child.url() + ': ' + (await child.locator('main').innerText()).slice(0, 600));
    });
    assert.strictEqual(response.status(), 200, 'sent back to the site: ' + child.url());
    assert.strictEqual(await child.title(), 'unrated.example');
    const keys = world.storeKeys();
    assert.strictEqual(keys['site_lists.default_allow_2'], 'unrated.example');
    assert.strictEqual(keys['site_lists.default_block_0'], undefined, 'taken off the blocked sites');
  });
}

runRoad('lists_road.test.js BUILD_DIR [OUT_DIR]', buildDir, outDir, { marker: 'ZV_LISTS_ROAD_PRIVATE', sites: SITES }, scenario)
  .then((code) => process.exit(code), (e) => {
    console.log('not ok - ' + (e && e.stack || e));
    process.exit(1);
  });
