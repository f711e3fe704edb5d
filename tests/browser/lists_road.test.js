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
const fs = require('fs');
const net = require('net');
const path = require('path');
const { spawn, spawnSync, execFileSync } = require('child_process');
const { World, which, waitFor, isRoot } = require('./harness');

const SKIP = 77;
const buildDir = process.argv[2];
const outDir = process.argv[3] || (buildDir && path.join(buildDir, 'tests', 'browser'));
const ORIGIN = '127.0.80.80';
const SITES = ['news.example', 'games.example', 'arcade.example', 'unrated.example'];

// Runs this script again in private IPC, network and pid namespaces.
function reexecPrivate() {
  if (process.env.ZV_LISTS_ROAD_PRIVATE === '1') return null;
  const unshare = which('unshare');
  if (!unshare) return { skip: 'unshare is missing' };
  // A pid namespace of its own too: when this script ends, however it
  // ends, every process in it goes (kelpd leaves the test's process group).
  const own = ['--ipc', '--net', '--pid', '--fork', '--kill-child', '--mount-proc'];
  const args = isRoot ? own : ['--user', '--map-root-user'].concat(own);
  const r = spawnSync(unshare, args.concat([process.execPath], process.argv.slice(1)), {
    stdio: 'inherit',
    env: Object.assign({}, process.env, { ZV_LISTS_ROAD_PRIVATE: '1', ZV_BROWSER_PRIVATE_IPC: '1' }),
  });
  if (r.error) return { skip: 'no private namespaces: ' + r.error.message };
  return { status: r.status === null ? 1 : r.status };
}

function listening(host, port) {
  return new Promise((resolve) => {
    const s = net.connect(port, host, () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

// Starts a program of the installed tree, kept in the world so that
// close() stops it, and waits until it listens.
async function startProgram(world, name, args, host, port, env) {
  let output = '';
  const child = spawn(path.join(world.prefix, 'bin', name), args,
                      { env: Object.assign({}, process.env, env || {}), stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  world.children.push(child);
  await waitFor(name + ' on ' + host + ':' + port, async () => {
    if (child.exitCode !== null || child.signalCode !== null) throw new Error(name + ' stopped: ' + output);
    return listening(host, port);
  }).catch((e) => { throw new Error(e.message + '\n' + output); });
  return { child, log: () => output };
}

let passed = 0;
async function step(name, fn) {
  await fn();
  passed++;
  console.log('ok - ' + name);
}

async function main() {
  if (!buildDir) { console.error('usage: lists_road.test.js BUILD_DIR [OUT_DIR]'); return 2; }
  const again = reexecPrivate();
  if (again) {
    if (again.skip) { console.log('SKIP: ' + again.skip); return SKIP; }
    return again.status;
  }
  execFileSync('ip', ['link', 'set', 'lo', 'up']);

  const world = new World(path.resolve(buildDir), outDir);
  try {
    await world.open();
    await road(world);
    console.log('# ' + passed + ' steps passed');
    return 0;
  } catch (e) {
    console.log('not ok - ' + (e && e.stack || e));
    if (world.serverOutput) console.log('# web server output:\n' + world.serverOutput);
    return 1;
  } finally {
    await world.close();
  }
}

async function road(world) {
  // The world's stand-in daemon makes way for the real one.
  const standIn = world.children.find((c) => c.spawnargs.includes('-e'));
  assert.ok(standIn, 'the world has no stand-in daemon');
  standIn.kill('SIGTERM');
  await new Promise((r) => (standIn.exitCode !== null ? r() : standIn.once('exit', r)));
  world.children = world.children.filter((c) => c !== standIn);
  const pidFile = path.join(world.root, 'var', 'run', 'kelpd.pid');
  fs.rmSync(pidFile, { force: true });

  // The hook script the page runs: the real one, its packet filter program
  // a stand-in. Each run is logged where the world looks for it.
  const bin = path.join(world.prefix, 'bin');
  fs.copyFileSync(path.join(__dirname, '..', '..', 'kelpd', 'installipt.sh'), path.join(bin, 'installipt-real.sh'));
  fs.chmodSync(path.join(bin, 'installipt-real.sh'), 0o755);
  const nftLog = path.join(world.tmp, 'nft.log');
  fs.writeFileSync(path.join(bin, 'nft-standin'), `#!/bin/sh\necho "nft $*" >> '${nftLog}'\ncat > /dev/null\n`);
  fs.chmodSync(path.join(bin, 'nft-standin'), 0o755);
  fs.writeFileSync(path.join(bin, 'installipt.sh'),
                   `#!/bin/sh\necho "$1" >> '${world.hookLog}'\n` +
                   `KELPD_NFT='${path.join(bin, 'nft-standin')}' exec '${path.join(bin, 'installipt-real.sh')}' "$@"\n`);
  fs.chmodSync(path.join(bin, 'installipt.sh'), 0o755);

  // The demo sites resolve to zvorigin through the root's hosts file.
  fs.writeFileSync(path.join(world.root, 'etc', 'hosts'), SITES.map((s) => ORIGIN + ' ' + s + '\n').join(''));
  fs.writeFileSync(path.join(world.root, 'etc', 'resolv.conf'), 'nameserver 127.0.0.1\n');

  const ratedPort = await freePort();
  await startProgram(world, 'zvrated', ['--db', path.join(world.prefix, 'share', 'zvrated', 'db'),
                                                       '--listen', '127.0.0.1:' + ratedPort], '127.0.0.1', ratedPort);
  await startProgram(world, 'zvorigin', ['--listen', ORIGIN + ':80'], ORIGIN, 80);

  // The router as it comes: filtering off, the rating service set, and the
  // default profile's times all week (the parent only switches it on).
  const set = (k, v) => world.setStore('url_filtering', k, String(v));
  set('url_filter_enable', 0);
  set('per_user_setting', 0);
  set('idle_timeout', 1800);
  set('default_category_preset', 0);
  set('url_filter_host', '127.0.0.1');
  set('url_filter_host_port', ratedPort);
  world.setStore('proxy', 'proxy_enable', '0');
  for (let d = 0; d < 7; d++) {
    set('default_schedule_day_' + d, d);
    set('default_schedule_time_start_' + d, 0);
    set('default_schedule_time_end_' + d, 47);
  }

  const proxyPort = await freePort();
  const kelpdArgs = ['--listen_address=127.0.0.1', '--router_destinations=allow', '--proxy_port=' + proxyPort, '--http_port=0', '--tls_port=0', '--alt_port=0'];
  const kelpd = await startProgram(world, 'kelpd', ['-f'].concat(kelpdArgs), '127.0.0.1', proxyPort,
                                   { ZV_ROOT: world.root });
  await waitFor('the pid file', () => fs.existsSync(pidFile) &&
                Number(fs.readFileSync(pidFile, 'utf8').trim()) === kelpd.child.pid);
  const loads = () => (kelpd.log().match(/filter settings loaded/g) || []).length;

  const browser = await world.launchBrowser();
  const parent = await (await browser.newContext({ viewport: { width: 1100, height: 900 } })).newPage();
  const pageErrors = [];
  parent.on('pageerror', (e) => pageErrors.push(e.message));
  parent.on('dialog', (d) => d.accept());
  const childContext = await browser.newContext({ viewport: { width: 900, height: 640 },
                                                  proxy: { server: 'http://127.0.0.1:' + proxyPort } });
  const child = await childContext.newPage();

  const send = async (action) => {
    await Promise.all([parent.waitForNavigation({ waitUntil: 'load', timeout: 15000 }), action()]).catch(async (e) => {
      const problems = await parent.$('#problems');
      throw new Error(e.message + (problems ? '\npage says: ' + await problems.textContent() : ''));
    });
    const error = await parent.$('#error_message');
    if (error) throw new Error('the program answered with its error page: ' + await error.textContent());
    assert.match(await parent.textContent('#status'), /Settings saved at/);
  };
  const chooseOnly = async (code) => {
    await parent.selectOption('#ui_default_preset', '5');
    for (const c of await parent.$$eval('#default_categories .catgrid input:checked', (l) => l.map((b) => b.dataset.code))) {
      await parent.uncheck('#default_categories_cat' + c);
    }
    await parent.check('#default_categories_cat' + code);
  };
  // The statistics table of everyone: {category: [attempts, allowed, blocked]}.
  const counts = async () => {
    await parent.goto(world.pageUrl, { waitUntil: 'load' });
    return parent.$$eval('#stats_tables .stat[data-owner="G"] tbody tr', (rows) =>
      Object.fromEntries(rows.map((r) => [r.cells[0].textContent, [1, 2, 3].map((i) => Number(r.cells[i].textContent))])));
  };
  // What the child sees at a URL: status, title, and the block page's category.
  const visit = async (url) => {
    const response = await child.goto(url, { waitUntil: 'load', timeout: 20000 });
    const category = await child.$('#category');
    return { status: response.status(), title: await child.title(),
             category: category ? (await category.textContent()).trim() : null };
  };
  // kelpd takes a save up on its SIGHUP: the next request must see it.
  const reloaded = (before) => waitFor('kelpd to load the saved settings', () => loads() > before);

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

  assert.deepStrictEqual(pageErrors, []);
}

main().then((code) => process.exit(code), (e) => {
  console.log('not ok - ' + (e && e.stack || e));
  process.exit(1);
});
