// The whole road for the browser tests that follow a parent's setting to the
// child's request: the harness's world with the installed parts behind the
// settings page. kelpd takes the stand-in daemon's place as the house's
// explicit proxy, zvrated with the demo database is its rating service,
// zvorigin plays every demo web site, and the page runs the real hook script
// installipt.sh (its packet filter program a stand-in that only logs). The
// parent's browser context is on the settings page, the child's has its
// proxy set to kelpd.
//
// It all runs in private IPC, network and pid namespaces of the test's own:
// every address is on their loopback, where the demo sites' port 80 is
// free, and nothing the test started outlives it.
'use strict';

const assert = require('assert');
const fs = require('fs');
const net = require('net');
const path = require('path');
const { spawn, spawnSync, execFileSync } = require('child_process');
const { World, which, waitFor, isRoot, freePort } = require('./harness');

const SKIP = 77;
const ORIGIN = '127.0.80.80';

// Runs the caller again in private IPC, network and pid namespaces; `marker`
// is the environment variable that tells the second run it is inside.
function reexecPrivate(marker) {
  if (process.env[marker] === '1') return null;
  const unshare = which('unshare');
  if (!unshare) return { skip: 'unshare is missing' };
  // A pid namespace of its own too: when this script ends, however it
  // ends, every process in it goes (kelpd leaves the test's process group).
  const own = ['--ipc', '--net', '--pid', '--fork', '--kill-child', '--mount-proc'];
  const args = isRoot ? own : ['--user', '--map-root-user'].concat(own);
  const r = spawnSync(unshare, args.concat([process.execPath], process.argv.slice(1)), {
    stdio: 'inherit',
    env: Object.assign({}, process.env, { [marker]: '1', ZV_BROWSER_PRIVATE_IPC: '1' }),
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

// Puts the road's parts into an open world and opens the two browser
// contexts. Resolves to what the scenarios drive the road with.
async function openRoad(world, sites) {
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
  fs.writeFileSync(path.join(world.root, 'etc', 'hosts'), sites.map((s) => ORIGIN + ' ' + s + '\n').join(''));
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

  return { world, nftLog, parent, child, pageErrors, loads, send, chooseOnly, counts, visit, reloaded };
}

// Runs one road scenario as each road test does: in its private namespaces
// (marked by `marker`), the demo sites `sites` on zvorigin, an "ok - STEP"
// line per step and "# N steps passed" at the end, the web server's output
// after a failure. The scenario gets the road (openRoad's) and step(name, fn);
// a script error on the parent's page fails it after its steps. Resolves to
// the exit status: 0 passed, 1 failed, 77 skipped.
async function runRoad(usage, buildDir, outDir, { marker, sites }, scenario) {
  if (!buildDir) { console.error('usage: ' + usage); return 2; }
  const again = reexecPrivate(marker);
  if (again) {
    if (again.skip) { console.log('SKIP: ' + again.skip); return SKIP; }
    return again.status;
  }
  execFileSync('ip', ['link', 'set', 'lo', 'up']);

  let passed = 0;
  async function step(name, fn) {
    await fn();
    passed++;
    console.log('ok - ' + name);
  }
  const world = new World(path.resolve(buildDir), outDir);
  try {
    await world.open();
    const road = await openRoad(world, sites);
    await scenario(road, step);
    assert.deepStrictEqual(road.pageErrors, []);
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

module.exports = { runRoad };
