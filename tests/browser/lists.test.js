// The sites allowed or blocked by name and the activity log on the real
// settings page, through the real guardpanel program behind lighttpd, in
// Chromium: a parent lists sites for every device and for a user, is told in
// words what is refused, removes a site after a question, and keeps changes
// typed elsewhere unsaved; the activity log (written here in the log's own
// format) shows its lines escaped, filters them, allows a site for the user
// who was blocked, and is cleared after a question.
//
//   node lists.test.js BUILD_DIR [OUT_DIR]
//
// Screenshots: lists-section.png and activity-log.png in OUT_DIR.
// Exit status: 0 passed, 1 failed, 77 skipped (something it needs is missing).
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { runScenario } = require('./harness');

const HASH = '0123456789abcdef0123456789abcdef';
const buildDir = process.argv[2];
const outDir = process.argv[3] || (buildDir && path.join(buildDir, 'tests', 'browser'));

// The activity log file as kelpd writes it: a 64-byte header, 2048 records
// of 256 bytes, each valid by its sequence number and FNV-1a check sum.
function writeLog(file, lines) {
  const buf = Buffer.alloc(64 + 2048 * 256);
  buf.write('ZVAL', 0, 'latin1');
  buf.writeUInt16LE(2, 4);
  buf.writeUInt16LE(256, 6);
  buf.writeUInt32LE(2048, 8);
  buf.writeUInt32LE(lines.length + 1, 16); // next sequence number
  lines.forEach((l, i) => {
    const seq = i + 1;
    const r = Buffer.alloc(256);
    r.writeBigInt64LE(BigInt(l.time), 8);
    Buffer.from(l.ip.split('.').map(Number)).copy(r, 16);
    Buffer.from(l.mac.split(':').map((h) => parseInt(h, 16))).copy(r, 20);
    r[26] = 1;
    r[27] = l.result;
    r[28] = l.via;
    r.writeInt8(l.profile, 29);
    r[30] = l.service === undefined ? 255 : l.service;
    r[31] = l.code;
    r.write(l.user, 32, 'latin1');
    r[66] = Buffer.byteLength(l.host, 'latin1');
    r.write(l.host, 68, 'latin1');
    let h = (2166136261 ^ seq) >>> 0;
    // The check sum goes a little-endian word at a time, as the router writes it.
    for (let k = 8; k < 256; k += 4) h = Math.imul((h ^ r.readUInt32LE(k)) >>> 0, 16777619) >>> 0;
    r.writeUInt32LE(seq, 0);
    r.writeUInt32LE(h, 4);
    r.copy(buf, 64 + (seq % 2048) * 256);
  });
  fs.writeFileSync(file, buf, { mode: 0o660 });
}

async function scenario(world, step) {
  const stored = {
    url_filter_enable: '1', per_user_setting: '1', idle_timeout: '1800', superuser_pass: HASH,
    user0_pass: HASH, default_category_preset: '2', default_category_custom: '',
    user1_name: 'kid', user1_pass: HASH, user1_status: '1', user1_category_preset: '3',
    user1_category_custom: '',
  };
  for (const [k, v] of Object.entries(stored)) world.setStore('url_filtering', k, v);
  world.setStore('hardwareinfo', 'box_ip', '192.168.1.1');

  const context = await world.browser.newContext({ viewport: { width: 1100, height: 900 } });
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const send = (action) => Promise.all([page.waitForNavigation({ waitUntil: 'load' }), action()]);
  const keys = (prefix) => Object.fromEntries(Object.entries(world.storeKeys()).filter(([k]) => k.startsWith(prefix)));
  const status = () => page.locator('#status').textContent();

  await page.goto(world.pageUrl);

  await step('a site is allowed for every device, in its normal form, and the filter is told', async () => {
    assert.strictEqual(await page.locator('#lists_empty').isVisible(), true);
    const hups = world.hups();
    await page.fill('#ui_list_entry', '  School.EXAMPLE ');
    await send(() => page.click('#list_allow'));
    assert.deepStrictEqual(keys('site_lists.'), { 'site_lists.default_allow_0': 'school.example' });
    assert.strictEqual(await page.locator('#lists_table tr[data-entry="school.example"] .list_kind').textContent(),
                       'Allowed');
    assert.match(await status(), /listed at \d\d:\d\d: the filter has taken it up\./);
    assert.ok(world.hups() > hups, 'the daemon was signalled');
  });

  await step('a refused entry is said in words and nothing is written', async () => {
    await page.fill('#ui_list_entry', 'http://casino.example:8080/');
    await send(() => page.click('#list_block'));
    assert.match(await page.content(), /Give the site without http:\/\/ or https:\/\//);
    assert.deepStrictEqual(keys('site_lists.'), { 'site_lists.default_allow_0': 'school.example' });
    await page.goto(world.pageUrl);
  });

  await step('a change typed elsewhere travels unsaved through a list change', async () => {
    await page.fill('#idle_timeout', '900');
    await page.fill('#ui_list_entry', 'b\u00fccher.example');
    await send(() => page.click('#list_block'));
    assert.strictEqual(keys('site_lists.')['site_lists.default_block_0'], 'xn--bcher-kva.example');
    assert.strictEqual(await page.inputValue('#idle_timeout'), '900');
    assert.strictEqual(world.storeKeys()['url_filtering.idle_timeout'], '1800');
    assert.strictEqual(await page.locator('#sec_general .unsaved_mark').isVisible(), true);
    await page.locator('#sec_lists').screenshot({ path: path.join(world.outDir, 'lists-section.png') });
  });

  await step('removing asks first', async () => {
    const asked = dialogs.length;
    await send(() => page.click('#lists_table tr[data-entry="school.example"] button.list_remove'));
    assert.match(dialogs.slice(asked).join('\n'), /Take school\.example off the allowed sites\?/);
    assert.strictEqual(keys('site_lists.')['site_lists.default_allow_0'], undefined);
    assert.strictEqual(await page.locator('#lists_table tr[data-entry="school.example"]').count(), 0);
  });

  await step("a user's page has the user's own lists", async () => {
    await page.goto(world.pageUrl);
    await send(() => page.locator('#users_table button', { hasText: 'Edit' }).first().click());
    assert.strictEqual(await page.locator('#lists_box').isVisible(), true);
    assert.strictEqual(await page.locator('#lists_table tr').count() - 1, 0, 'the user has none of the defaults');
    await page.fill('#ui_list_entry', 'video.example/learn/');
    await send(() => page.click('#list_allow'));
    assert.strictEqual(keys('site_lists.')['site_lists.user1_allow_0'], 'video.example/learn/');
    assert.strictEqual(await page.locator('#lists_table tr[data-entry="video.example/learn/"]').count(), 1);
  });

  const t = Math.floor(Date.now() / 1000);
  writeLog(path.join(world.root, 'var', 'run', 'zvactivity.log'), [
    { time: t - 60, ip: '192.168.1.20', mac: '02:00:00:00:00:0a', result: 2, via: 1, profile: 1, code: 1,
      user: 'kid', host: 'school.example' },
    { time: t - 30, ip: '192.168.1.20', mac: '02:00:00:00:00:0a', result: 4, via: 2, profile: 1, code: 4,
      service: 0x21, user: 'kid', host: 'games.example' },
    { time: t - 10, ip: '192.168.1.21', mac: '02:00:00:00:00:0b', result: 5, via: 1, profile: -1, code: 2,
      user: '', host: '<b>x</b>\u0001.example' },
  ]);

  await step('the log shows its lines newest first, escaped', async () => {
    await page.goto(world.pageUrl);
    const rows = page.locator('#log_table tbody tr');
    assert.strictEqual(await rows.count(), 3);
    assert.strictEqual(await rows.nth(0).locator('.log_host').textContent(), '<b>x</b>\\x01.example');
    assert.strictEqual(await page.locator('#log_table b').count(), 0, 'markup stays text');
    assert.match(await rows.nth(1).innerText(), /games\.example/);
    assert.match(await rows.nth(1).innerText(), /Blocked: Games/);
    assert.match(await rows.nth(2).innerText(), /Allowed by your list/);
    assert.match(await page.locator('#log_where').textContent(), /Lines 1 to 3 of 3/);
  });

  await step('"Allow this site" on a line allows it for the user that line was decided for, after asking', async () => {
    const asked = dialogs.length;
    const hups = world.hups();
    await send(() => page.locator('#log_table tr[data-host="games.example"] button.log_allow').click());
    assert.match(dialogs.slice(asked).join('\n'), /Always allow games\.example for kid\?/);
    assert.strictEqual(keys('site_lists.')['site_lists.user1_allow_1'], 'games.example');
    assert.ok(world.hups() > hups);
  });

  await step('the filters: one device, blocked only', async () => {
    await page.selectOption('#ui_log_device', '02:00:00:00:00:0a');
    await page.check('#ui_log_blocked');
    await send(() => page.click('#log_show'));
    const rows = page.locator('#log_table tbody tr');
    assert.strictEqual(await rows.count(), 1);
    assert.match(await rows.nth(0).innerText(), /games\.example/);
    assert.strictEqual(await page.inputValue('#ui_log_device'), '02:00:00:00:00:0a');
    await page.locator('#sec_activity').screenshot({ path: path.join(world.outDir, 'activity-log.png') });
  });

  await step('clearing the log asks first', async () => {
    const asked = dialogs.length;
    await send(() => page.click('#log_clear'));
    assert.match(dialogs.slice(asked).join('\n'), /Clear the activity log\?/);
    assert.strictEqual(await page.locator('#log_table').isVisible(), false);
    assert.strictEqual(await page.locator('#log_empty').isVisible(), true);
    assert.match(await status(), /Activity log cleared at \d\d:\d\d\./);
  });

  assert.deepStrictEqual(errors, [], 'no script errors');
  await context.close();
}

runScenario('lists.test.js BUILD_DIR [OUT_DIR]', buildDir, outDir, scenario)
  .then((code) => process.exit(code), (e) => { console.error(e); process.exit(1); });
