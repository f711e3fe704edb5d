// Another web site tries to use the settings page through the browser of a
// parent who has it open: a form that posts a save (filtering off, a new
// parents' password), an image whose address removes a user, a page that
// frames the settings page, and a script that posts with fetch. The other
// site is a second origin of the same lighttpd (another port). Nothing may
// change: the store keeps every key, the daemon gets no signal, the hook
// does not run, and the framed page is not shown. The router's own pages may
// frame it, and a link from anywhere opens it.
//
//   node cross_origin.test.js BUILD_DIR [OUT_DIR]
//
// Exit status: 0 passed, 1 failed, 77 skipped (something it needs is missing).
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { World, reexecInPrivateIpc, sleep, waitFor, httpGet } = require('./harness');

const SKIP = 77;
const HASH = '0123456789abcdef0123456789abcdef';
const buildDir = process.argv[2];
const outDir = process.argv[3] || (buildDir && path.join(buildDir, 'tests', 'browser'));

let passed = 0;
let failed = 0;

// Loads an attacker page and waits for the answer of the settings page that
// it makes the browser request.
async function visit(page, url, pageUrl) {
  const [res] = await Promise.all([
    page.waitForResponse((r) => r.url().startsWith(pageUrl), { timeout: 10000 }),
    page.goto(url),
  ]);
  return res;
}

async function step(name, fn) {
  await fn();
  passed++;
  console.log('ok - ' + name);
}

function qs(fields) {
  return Object.entries(fields).map(([k, v]) => encodeURIComponent(k) + '=' + encodeURIComponent(v)).join('&');
}

async function main() {
  if (!buildDir) { console.error('usage: cross_origin.test.js BUILD_DIR [OUT_DIR]'); return 2; }
  const again = reexecInPrivateIpc();
  if (again) {
    if (again.skip) { console.log('SKIP: ' + again.skip); return SKIP; }
    return again.status;
  }
  const world = new World(path.resolve(buildDir), outDir);
  try {
    const net = require('net');
    world.secondPort = await new Promise((resolve, reject) => {
      const s = net.createServer();
      s.on('error', reject);
      s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    });
    await world.open();
    await world.launchBrowser();
    await scenario(world);
  } catch (e) {
    failed++;
    console.log('not ok - ' + (e && e.stack || e));
  } finally {
    await world.close();
  }
  console.log(`browser: ${passed} passed, ${failed} failed`);
  return failed ? 1 : 0;
}

async function scenario(world) {
  const stored = {
    url_filter_enable: '1', per_user_setting: '1', idle_timeout: '1800', superuser_pass: HASH,
    user0_pass: HASH, default_category_preset: '2', default_category_custom: '',
    user1_name: 'kid', user1_pass: HASH, user1_status: '1', user1_category_preset: '3',
    user1_category_custom: '', default_schedule_day_0: '1', default_schedule_time_start_0: '16',
    default_schedule_time_end_0: '36',
  };
  for (const [k, v] of Object.entries(stored)) world.setStore('url_filtering', k, v);
  const before = world.storeKeys();
  const hupsBefore = world.hups();

  // The other site's pages, served from the second origin.
  const evilDir = path.join(world.prefix, 'www', 'evil');
  fs.mkdirSync(evilDir, { recursive: true });
  const save = {
    Submit: 'save_settings', url_filter_enable: '0', per_user_setting: '0', idle_timeout: '600',
    superuser_pass: 'ffffffffffffffffffffffffffffffff', default_category_preset: '0', default_category_custom: '',
    zv_token: '00000000000000000000000000000000',
  };
  const inputs = Object.entries(save).map(([k, v]) => `<input type="hidden" name="${k}" value="${v}">`).join('');
  fs.writeFileSync(path.join(evilDir, 'post.html'),
    `<!DOCTYPE html><html><body><form id="f" method="post" action="${world.pageUrl}">${inputs}</form>` +
    `<script>document.getElementById('f').submit();</script></body></html>`);
  const remove = { Submit: 'remove_user', user1_name: '', user1_pass: HASH, user1_status: '1',
                   user1_category_preset: '0', user1_category_custom: '', pcpwd1: 'a', pcpwd2: 'b' };
  fs.writeFileSync(path.join(evilDir, 'image.html'),
    `<!DOCTYPE html><html><body><img id="i" src="${world.pageUrl}?${qs(remove)}"` +
    ` onerror="document.title='done'" onload="document.title='done'"></body></html>`);
  fs.writeFileSync(path.join(evilDir, 'frame.html'),
    `<!DOCTYPE html><html><body><iframe id="fr" src="${world.pageUrl}" width="800" height="600"></iframe></body></html>`);
  fs.writeFileSync(path.join(evilDir, 'link.html'),
    `<!DOCTYPE html><html><body><a id="a" href="${world.pageUrl}">Parental controls</a></body></html>`);
  fs.writeFileSync(path.join(evilDir, 'fetch.html'),
    `<!DOCTYPE html><html><body><script>
      fetch(${JSON.stringify(world.pageUrl)}, { method: 'POST', mode: 'no-cors', credentials: 'include',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: ${JSON.stringify(qs(save))} })
        .then(() => { document.title = 'done'; }, () => { document.title = 'done'; });
    </script></body></html>`);
  const evil = (name) => world.secondBase + '/evil/' + name;
  const evilCheck = await httpGet(evil('post.html'));
  assert.strictEqual(evilCheck.status, 200, 'the second origin serves the other site');

  const context = await world.browser.newContext();
  const parent = await context.newPage();
  const attacker = await context.newPage();

  const unchanged = (what) => {
    assert.deepStrictEqual(world.storeKeys(), before, 'the store changed ' + what);
    assert.deepStrictEqual(world.hooks(), [], 'the hook ran ' + what);
    assert.strictEqual(world.hups(), hupsBefore, 'the daemon was signalled ' + what);
  };

  await step('the parent has the settings page open; it carries the page token', async () => {
    const r = await parent.goto(world.pageUrl);
    assert.strictEqual(r.status(), 200);
    const token = await parent.getAttribute('input[name="zv_token"]', 'value');
    assert.match(token, /^[0-9a-f]{32}$/);
    assert.strictEqual(r.headers()['x-frame-options'], 'SAMEORIGIN');
    assert.strictEqual(r.headers()['content-security-policy'], "frame-ancestors 'self'");
    assert.strictEqual(r.headers()['cache-control'], 'no-store');
  });

  await step('a form on another site that posts a save is refused', async () => {
    const res = await visit(attacker, evil('post.html'), world.pageUrl);
    await attacker.waitForLoadState();
    assert.strictEqual(res.request().method(), 'POST');
    assert.match(await res.text(), /Request refused/);
    unchanged('by a cross-origin form');
  });

  await step('the same form with the real token, posted from the other site, is refused', async () => {
    const token = await parent.getAttribute('input[name="zv_token"]', 'value');
    const html = fs.readFileSync(path.join(evilDir, 'post.html'), 'utf8').replace(/0{32}/, token);
    fs.writeFileSync(path.join(evilDir, 'post-token.html'), html);
    const res = await visit(attacker, evil('post-token.html'), world.pageUrl);
    assert.match(await res.text(), /Request refused/);
    unchanged('by a cross-origin form with the token');
  });

  await step('an image whose address removes a user is refused', async () => {
    // The browser makes the request; what comes back is no image.
    const [req] = await Promise.all([
      attacker.waitForRequest((r) => r.url().startsWith(world.pageUrl), { timeout: 10000 }),
      attacker.goto(evil('image.html')),
    ]);
    assert.strictEqual(req.method(), 'GET');
    await waitFor('the image to finish', async () => (await attacker.title()) === 'done');
    unchanged('by an image link');
  });

  await step('a script posting with fetch is refused', async () => {
    await attacker.goto(evil('fetch.html'));
    await waitFor('the fetch to finish', async () => (await attacker.title()) === 'done');
    await sleep(200);
    unchanged('by fetch');
  });

  await step('a page that frames the settings page does not show it', async () => {
    await attacker.goto(evil('frame.html'));
    await sleep(500);
    const frame = attacker.frames().find((f) => f !== attacker.mainFrame());
    assert.ok(frame, 'the frame element exists');
    let form = null;
    try { form = await frame.$('#pcform'); } catch (_) { form = null; }
    assert.strictEqual(form, null, 'the settings form is shown inside another site\'s frame');
    unchanged('by framing');
  });

  await step('the router\'s own interface may frame the page', async () => {
    // The same framing page, served from the settings page's own origin.
    await attacker.goto(new URL('/evil/frame.html', world.pageUrl).href);
    const frame = attacker.frames().find((f) => f !== attacker.mainFrame());
    assert.ok(frame, 'the frame element exists');
    await frame.waitForSelector('#pcform', { timeout: 10000 });
    unchanged('by the router\'s own frame');
  });

  await step('a link from another site opens the page', async () => {
    await attacker.goto(evil('link.html'));
    await Promise.all([attacker.waitForNavigation({ waitUntil: 'load' }), attacker.click('#a')]);
    assert.strictEqual(await attacker.locator('#pcform').count(), 1);
    assert.doesNotMatch(await attacker.content(), /Request refused/);
    unchanged('by following a link');
  });

  await step('the parent\'s own page still saves', async () => {
    await parent.bringToFront();
    // The page's own form with its own token: the daemon is told to reload.
    const [res] = await Promise.all([
      parent.waitForResponse((r) => r.url().startsWith(world.pageUrl) && r.request().method() === 'POST'),
      parent.evaluate(() => {
        const f = document.getElementById('pcform');
        f.querySelector('input[name="Submit"]').value = 'reset_log';
        HTMLFormElement.prototype.submit.call(f);
      }),
    ]);
    const text = await res.text();
    assert.doesNotMatch(text, /Request refused/);
    assert.match(text, /name="zv_token" value="[0-9a-f]{32}"/);
  });

  await context.close();
}

main().then((code) => process.exit(code), (e) => { console.error(e); process.exit(1); });
