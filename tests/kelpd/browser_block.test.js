// Chromium set to use kelpd as its proxy (--proxy-server), as a device of
// the house whose owner typed the router's address into its proxy
// settings: a blocked site shows the block page, whole and styled, with
// nothing loaded from anywhere else; an HTTPS site that is blocked is
// refused at CONNECT. The screenshot stays in the build folder.
//
//   node browser_block.test.js KELPD HTML_DIR ZVCFG OUT_DIR
//
// It runs in private IPC and network namespaces of its own (loopback
// only): kelpd, a stand-in rating server and the browser meet there and
// nowhere else. Exit status: 0 passed, 1 failed, 77 skipped.
'use strict';

const assert = require('assert');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { spawn, spawnSync, execFileSync } = require('child_process');

const SKIP = 77;
const [kelpd, htmlDir, zvcfg, outDir] = process.argv.slice(2);
const browserModules = path.join(__dirname, '..', 'browser', 'node_modules');
const isRoot = process.getuid() === 0;

function which(name) {
  for (const dir of (process.env.PATH || '').split(':').concat(['/usr/sbin', '/usr/bin', '/sbin'])) {
    const p = path.join(dir || '.', name);
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch (_) { /* next */ }
  }
  return null;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// Any port free on the private loopback.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

// The stand-in rating service: every URL is rated as Gambling (service
// number 11), which the store below blocks.
function ratingServer() {
  const seen = [];
  const server = net.createServer((sock) => {
    let got = '';
    sock.on('data', (d) => {
      got += d.toString('latin1');
      if (got.includes('\r\n\r\n')) {
        seen.push(got.split('\r\n')[0]);
        sock.end('HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n<DomC>0b</DomC>\r\n');
      }
    });
    sock.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen })));
}

// Runs this script again in private IPC and network namespaces.
function reexecPrivate() {
  if (process.env.KELPD_BROWSER_PRIVATE === '1') return null;
  const unshare = which('unshare');
  if (!unshare) return { skip: 'unshare is missing' };
  const args = isRoot ? ['--ipc', '--net'] : ['--user', '--map-root-user', '--ipc', '--net'];
  const r = spawnSync(unshare, args.concat([process.execPath], process.argv.slice(1)), {
    stdio: 'inherit', env: Object.assign({}, process.env, { KELPD_BROWSER_PRIVATE: '1' }),
  });
  if (r.error) return { skip: 'no private namespaces: ' + r.error.message };
  return { status: r.status === null ? 1 : r.status };
}

async function main() {
  if (!outDir) { console.error('usage: browser_block.test.js KELPD HTML_DIR ZVCFG OUT_DIR'); return 2; }
  if (!fs.existsSync(path.join(browserModules, 'playwright-core'))) {
    console.log('SKIP: npm ci in tests/browser first');
    return SKIP;
  }
  const again = reexecPrivate();
  if (again) {
    if (again.skip) { console.log('SKIP: ' + again.skip); return SKIP; }
    return again.status;
  }
  execFileSync('ip', ['link', 'set', 'lo', 'up']);

  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kelpd-browser-'));
  let daemon = null;
  let browser = null;
  let rating = null;
  try {
    const root = path.join(tmp, 'root');
    fs.mkdirSync(path.join(root, 'etc'), { recursive: true });
    fs.mkdirSync(path.join(root, 'var', 'run'), { recursive: true });
    const env = Object.assign({}, process.env, { ZV_ROOT: root });
    rating = await ratingServer();
    const store = path.join(root, 'etc', 'zv.conf');
    const set = (k, v) => execFileSync(zvcfg, ['-f', store, 'set', 'url_filtering', k, String(v)]);
    set('url_filter_enable', 1);
    set('url_filter_host', '127.0.0.1');
    set('url_filter_host_port', rating.server.address().port);
    set('default_category_preset', 5);
    set('default_category_custom', '07');
    for (let d = 0; d < 7; d++) {
      set('default_schedule_day_' + d, d);
      set('default_schedule_time_start_' + d, 0);
      set('default_schedule_time_end_' + d, 47);
    }

    const proxy = await freePort();
    const ports = [proxy, await freePort(), await freePort()];
    daemon = spawn(kelpd, ['-f', '--listen_address=127.0.0.1', '--proxy_port=' + ports[0],
                           '--http_port=' + ports[1], '--tls_port=' + ports[2], '--alt_port=0', '--html_dir=' + htmlDir],
                   { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    daemon.stderr.on('data', (d) => { log += d; });
    await waitFor('kelpd on port ' + proxy, () => listening(proxy)).catch((e) => {
      throw new Error(e.message + '\n' + log);
    });

    const { chromium } = require(path.join(browserModules, 'playwright-core'));
    const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync', '--proxy-server=http://127.0.0.1:' + proxy,
                  '--proxy-bypass-list=<-loopback>'];
    if (isRoot) args.push('--no-sandbox');
    browser = await chromium.launch({ executablePath: which('chromium') || '/usr/bin/chromium', args,
                                      chromiumSandbox: !isRoot, headless: true });
    const page = await browser.newPage({ viewport: { width: 900, height: 640 } });
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));

    // A blocked site with markup in its address: the page names it as text.
    const url = 'http://casino.test/poker/%3Cb%20id=x%3Ebold%3C/b%3E?<i>=1';
    const response = await page.goto(url, { waitUntil: 'load', timeout: 15000 });
    assert.strictEqual(response.status(), 403);
    assert.strictEqual(response.headers()['cache-control'], 'no-store');
    assert.match(await page.title(), /^Site blocked: casino\.test/);
    const text = async (sel) => (await page.textContent(sel)).trim();
    assert.match(await text('#site'), /^casino\.test\/poker\//);
    assert.strictEqual(await text('#category'), 'Gambling');
    assert.strictEqual(await text('#who'), 'everyone on this network');
    assert.match(await text('#rule'), /applies right now/);
    assert.strictEqual(await text('#client'), '127.0.0.1');
    assert.strictEqual(await page.locator('#x').count(), 0, 'markup from the address became an element');
    assert.strictEqual(await page.locator('script').count(), 0);
    // The settings page's look came inline: its header colour and card.
    const style = await page.evaluate(() => ({
      header: getComputedStyle(document.querySelector('header')).backgroundColor,
      card: getComputedStyle(document.querySelector('section')).borderRadius,
    }));
    assert.deepStrictEqual(style, { header: 'rgb(36, 54, 77)', card: '8px' });
    assert.deepStrictEqual(requests.filter((u) => !u.startsWith('data:')), [url.replace('<i>', '%3Ci%3E')],
                           'the page loaded something else');
    assert.ok(rating.seen.some((l) => l.includes('casino.test')), 'the request was not rated');
    fs.mkdirSync(outDir, { recursive: true });
    const shot = path.join(outDir, 'kelpd-block-page.png');
    await page.screenshot({ path: shot, fullPage: true });
    console.log('ok - block page rendered, screenshot ' + shot);

    // HTTPS through the proxy: a blocked site's CONNECT is refused.
    const err = await page.goto('https://casino-tls.test/', { timeout: 15000 }).then(() => null, (e) => e);
    assert.ok(err && /ERR_TUNNEL_CONNECTION_FAILED/.test(err.message), String(err && err.message));
    console.log('ok - blocked CONNECT refused');
    return 0;
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (daemon && daemon.exitCode === null) {
      daemon.kill('SIGTERM');
      await Promise.race([new Promise((r) => daemon.once('exit', r)), sleep(5000)]);
      if (daemon.exitCode === null && daemon.signalCode === null) daemon.kill('SIGKILL');
    }
    if (rating) rating.server.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().then((code) => process.exit(code), (e) => {
  console.log('not ok - ' + (e && e.stack || e));
  process.exit(1);
});
