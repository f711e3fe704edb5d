// A parent uses the settings page in a real browser, through the real
// guardpanel program behind lighttpd: a first parents' password, filtering
// on, a preset, an own choice of categories, schedule entries, a user added
// with a password and times, edited and removed, the counts cleared. After
// every save the page is shown again from the store, and the store must hold
// exactly the keys the program writes, with exactly the values typed. Along
// the way: what a parent sees (a confirmation after every save, unsaved
// changes marked and guarded, times that are not lost, a page that reads
// on a phone) and what a forged form cannot do.
//
//   node settings_page.test.js BUILD_DIR [OUT_DIR [STAT_COUNT]]
//
// BUILD_DIR is a built tree to install from; screenshots go to OUT_DIR;
// STAT_COUNT is the helper that counts requests into the statistics block
// (the statistics are checked with numbers only when it is given).
// Exit status: 0 passed, 1 failed, 77 skipped (something it needs is missing).
'use strict';

const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { httpGet, runScenario, sleep, waitFor } = require('./harness');
const { fixedParts, compareParts } = require('./fixed_parts');

const PLACEHOLDER = '5e0f7a91c3d84b62e1a09f7d3c6b2e45';
const md5 = (s) => crypto.createHash('md5').update(s, 'utf8').digest('hex');
const M = 'url_filtering.';

// A name with quotes, angle brackets and an ampersand: it must come back as
// the same text, never as markup.
const NAME1 = "<i>Tom's</i> & <b>co</b>";
const CLIENT_A = '02:00:00:00:00:0a';
const CLIENT_B = '02:00:00:00:00:0b';
const INJECTED = '"><b id="injected">x</b><\'&amp;';

const buildDir = process.argv[2];
const outDir = process.argv[3] || (buildDir && path.join(buildDir, 'tests', 'browser'));
const statCount = process.argv[4];

async function scenario(world, step) {
  const browser = world.browser;
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });
  // Every question the page asks is answered yes; the questions are kept.
  const dialogs = [];
  let answer = true;
  page.on('dialog', (d) => { dialogs.push(d.message()); if (answer) d.accept(); else d.dismiss(); });

  // What the store must hold; every check compares the whole store.
  const expected = {};
  const expect = (key, value) => { expected[M + key] = value; };
  const forget = (key) => { delete expected[M + key]; };
  const checkStore = (when) => assert.deepStrictEqual(world.storeKeys(), expected, 'store ' + when);
  const hooks = [];
  let hups = 0;
  // The program runs the hook script and signals the daemon before it sends
  // the page, but the daemon writes its line when its signal handler gets
  // to run, which on a busy machine can be much later: the count is waited
  // for (bounded), never assumed after a fixed pause. A signal too many
  // shows at this check or at the next one.
  const checkDaemon = async (when) => {
    assert.deepStrictEqual(world.hooks(), hooks, 'hook script runs ' + when);
    const began = Date.now();
    await waitFor('SIGHUP ' + hups + ' to reach the daemon ' + when, () => world.hups() >= hups, 10000).catch(() => {});
    const waited = Date.now() - began;
    if (waited > 100) console.log('# waited ' + waited + ' ms for the daemon to log its SIGHUP ' + when);
    assert.strictEqual(world.hups(), hups, 'SIGHUPs to the daemon ' + when);
  };

  const first = { url_filter_enable: '0', idle_timeout: '1800', per_user_setting: '0', default_category_preset: '0' };
  for (const [k, v] of Object.entries(first)) { world.setStore('url_filtering', k, v); expect(k, v); }

  // Every marker of a template is replaced by the program.
  async function noMarkerLeft() {
    const left = (await page.content()).match(/\$\$[A-Z0-9_]+\$\$/g);
    assert.strictEqual(left, null, 'markers left in the page');
  }
  // Runs an action that makes the page send its form, and waits for the answer.
  async function send(action) {
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), action()]);
    const error = await page.$('#error_message');
    if (error) throw new Error('the program answered with its error page: ' + await error.textContent());
    await noMarkerLeft();
  }
  // Runs an action that the page must refuse with the given message, sending nothing.
  async function refused(action, message) {
    await page.evaluate(() => { window.__notSent = true; });
    await action();
    await sleep(200);
    assert.strictEqual(await page.evaluate(() => window.__notSent === true), true, 'the page was sent');
    const text = await page.textContent('#problems');
    assert.ok(await page.isVisible('#problems'), 'no message shown for ' + message);
    assert.match(text, message);
  }
  const value = (sel) => page.$eval(sel, (e) => e.value);
  const fieldValue = (name) => page.evaluate((n) => valueOf(n), name);  // eslint-disable-line no-undef
  const openMain = async () => { await page.goto(world.pageUrl, { waitUntil: 'load' }); await noMarkerLeft(); };
  const checkedCategories = () => page.$$eval('#default_categories .catgrid input:checked',
                                               (l) => l.map((b) => Number(b.dataset.code)));
  const scheduleRows = (root) => page.$$eval(root + ' .sched_list tbody tr',
                                             (rows) => rows.map((r) => Array.from(r.cells).slice(0, 3).map((c) => c.textContent).join(' ')));
  async function addTimes(root, day, start, end) {
    await page.selectOption(root + ' .sched_day', String(day));
    await page.selectOption(root + ' .sched_start', String(start));
    await page.selectOption(root + ' .sched_end', String(end));
    await send(() => page.click(root + ' .sched_add'));
  }
  // The line of the action bar, and the parts of the page marked unsaved.
  const statusText = async () => (await page.isVisible('#status')) ? (await page.textContent('#status')).trim() : '';
  const unsavedParts = () => page.$$eval('section.unsaved', (l) => l.map((e) => e.id));
  // Copies the expected schedule entries of one owner to another.
  const copyTimes = (from, to) => {
    for (const key of Object.keys(expected)) {
      const m = key.match(new RegExp('^' + M.replace('.', '\\.') + from + '(_schedule_.*)$'));
      if (m) expected[M + to + m[1]] = expected[key];
    }
  };

  await step('both pages carry the shared script and style inline, once', async () => {
    const html = path.join(world.prefix, 'www', 'html');
    for (const file of ['parental1.htm', 'parental_pcedit.htm']) {
      const text = fs.readFileSync(path.join(html, file), 'utf8');
      for (const what of ['code', 'style']) {
        const begins = text.split('---- shared page ' + what + ': begin').length - 1;
        const ends = text.split('---- shared page ' + what + ': end ----').length - 1;
        assert.deepStrictEqual([begins, ends], [1, 1], 'shared ' + what + ' in ' + file);
      }
      assert.ok(!text.includes('<!--#include'), 'include line left in ' + file);
      assert.ok(!/<script[^>]*\ssrc=|<link[^>]*stylesheet/i.test(text), file + ' asks for an outside script or style');
    }
  });

  await step('the markers and hidden inputs the program relies on are as they were', async () => {
    const recorded = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', 'fixed_parts.json'), 'utf8'));
    for (const file of Object.keys(recorded)) {
      const text = fs.readFileSync(path.join(world.prefix, 'www', 'html', file), 'utf8');
      assert.deepStrictEqual(compareParts(recorded[file], fixedParts(text)), [], file);
    }
  });

  await step('the main page shows the stored settings, filtering off', async () => {
    await openMain();
    assert.strictEqual(await page.isChecked('#ui_enable'), false);
    assert.strictEqual(await page.textContent('#ui_enable_text'), 'Filtering is off: nothing is blocked');
    for (const sel of ['#ui_mode_global', '#ui_mode_user']) {
      assert.strictEqual(await page.isDisabled(sel), true, sel + ' should be disabled while filtering is off');
    }
    assert.strictEqual(await page.isChecked('#ui_mode_global'), true);
    assert.strictEqual(await value('#idle_timeout'), '1800');
    assert.strictEqual(await page.textContent('#idle_timeout_words'), ', that is 30 minutes');
    assert.strictEqual(await value('#ui_default_preset'), '0');
    assert.deepStrictEqual(await checkedCategories(), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 25]);
    assert.strictEqual(await page.isVisible('#default_schedule .sched_empty'), true);
    // No parents' password is stored: the fields say so instead of showing a stand-in.
    for (const sel of ['#pcpwd1', '#pcpwd2']) {
      assert.strictEqual(await page.isDisabled(sel), false, sel + ' must take a first password with filtering off');
      assert.strictEqual(await value(sel), '', sel + ' shows a password that does not exist');
    }
    assert.match(await page.textContent('#pcpwd_hint'), /No password is set/);
    assert.ok(await page.isVisible('#pcpwd_none'));
    assert.strictEqual(await unsavedParts().then((l) => l.length), 0);
    assert.strictEqual(await statusText(), '');
  });

  await step('wording and layout: one label per choice, the week from Monday, a category filter, actions in sight', async () => {
    const labels = await page.$$eval('#ui_default_preset option', (l) => l.map((o) => o.textContent));
    assert.deepStrictEqual(labels, ['Strict', 'Moderate', 'Light', 'Nothing blocked', 'My own choice']);
    assert.strictEqual(new Set(labels).size, labels.length);
    assert.deepStrictEqual(await page.$$eval('#default_schedule .wk-day', (l) => l.map((d) => d.textContent)),
                           ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']);
    assert.deepStrictEqual((await page.$$eval('#default_schedule .sched_day option', (l) => l.map((o) => o.textContent))).slice(0, 7),
                           ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday']);
    const shownCategories = () => page.$$eval('#default_categories .catgrid label',
                                              (l) => l.filter((e) => e.offsetParent !== null).map((e) => e.textContent.trim()));
    assert.strictEqual((await shownCategories()).length, 52);
    await page.fill('#default_catfind', 'GAM');
    assert.deepStrictEqual(await shownCategories(), ['Gambling', 'Games']);
    await page.fill('#default_catfind', 'no such thing');
    assert.deepStrictEqual(await shownCategories(), []);
    assert.ok(await page.isVisible('#default_categories .catfind_none'));
    await page.fill('#default_catfind', '');
    assert.strictEqual((await shownCategories()).length, 52);
    // The page is far taller than the window, yet saving needs no scrolling.
    await page.evaluate(() => window.scrollTo(0, 0));
    const viewport = page.viewportSize();
    assert.ok(await page.evaluate(() => document.documentElement.scrollHeight) > 2 * viewport.height);
    for (const sel of ['#save_settings', '#cancel_settings']) {
      const box = await page.locator(sel).boundingBox();
      assert.ok(box && box.y >= 0 && box.y + box.height <= viewport.height, sel + ' is out of sight: ' + JSON.stringify(box));
    }
    const y = await page.evaluate(() => { window.scrollTo(0, 1200); return window.scrollY; });
    const box = await page.locator('#save_settings').boundingBox();
    assert.ok(y > 0 && box.y + box.height <= viewport.height, '#save_settings is out of sight when scrolled');
    await page.evaluate(() => window.scrollTo(0, 0));
    assert.strictEqual(await unsavedParts().then((l) => l.length), 0, 'filtering a list is no change');
  });

  await step("no parents' password yet: one is set with filtering off, and the save is confirmed", async () => {
    await page.fill('#pcpwd1', 'Parent pass 0');
    assert.deepStrictEqual(await unsavedParts(), ['sec_general']);
    assert.match(await statusText(), /^Not saved yet: filtering and password\. Press Save settings/);
    await page.fill('#pcpwd2', 'Parent pass 0');
    await send(() => page.click('#save_settings'));
    expect('url_filter_enable', '0');
    expect('per_user_setting', '0');
    expect('idle_timeout', '1800');
    expect('default_category_preset', '0');
    expect('default_category_custom', '');
    expect('superuser_pass', md5('Parent pass 0'));
    expect('user0_pass', md5('Parent pass 0'));
    checkStore('after a first password');
    hups++;  // filtering stays off: the daemon reloads
    await checkDaemon('after a first password');
    assert.match(await statusText(), /^\u2713?\s*Settings saved at \d\d:\d\d: filtering is off, nothing is blocked\.$/);
    assert.strictEqual(await value('#pcpwd1'), PLACEHOLDER);
    assert.match(await page.textContent('#pcpwd_hint'), /A password is set: leave both fields as they are to keep it/);
    assert.strictEqual(await page.isVisible('#pcpwd_none'), false);
    assert.deepStrictEqual(await unsavedParts(), []);
    // Shown again without an action, the page confirms nothing.
    await openMain();
    assert.strictEqual(await statusText(), '');
  });

  await step("the page's MD5 matches RFC 1321 on both pages", async () => {
    const texts = ['', 'a', 'abc', 'message digest', 'x'.repeat(55), 'x'.repeat(56), 'x'.repeat(64),
                   'y'.repeat(119), 'z'.repeat(1000), 'pässwörd €', 'emoji \u{1F600} end', '"quoted" <tag> & \\'];
    const want = texts.map(md5);
    assert.deepStrictEqual(await page.evaluate((l) => l.map(md5), texts), want);  // eslint-disable-line no-undef
    const edit = await context.newPage();
    await edit.goto('data:text/html,<form id="pcform"></form>');
    const src = fs.readFileSync(path.join(world.prefix, 'www', 'html', 'parental_pcedit.htm'), 'utf8');
    const code = src.match(/\/\/ ---- shared page code: begin[\s\S]*\/\/ ---- shared page code: end ----/)[0];
    await edit.addScriptTag({ content: code });
    assert.deepStrictEqual(await edit.evaluate((l) => l.map(md5), texts), want);  // eslint-disable-line no-undef
    await edit.close();
  });

  await step('wrong general settings are explained and not sent', async () => {
    await page.check('#ui_enable');
    assert.strictEqual(await page.isDisabled('#pcpwd1'), false);
    const cases = [
      { idle: '30', message: /from 60 to 43200 seconds/ },
      { idle: '43201', message: /from 60 to 43200 seconds/ },
      { idle: '12ab', message: /whole number of seconds/ },
      { idle: '', message: /whole number of seconds/ },
      { pw1: 'secret one', pw2: 'secret two', message: /two passwords differ/ },
      { pw1: '', pw2: '', message: /password cannot be empty/ },
    ];
    for (const c of cases) {
      await page.fill('#idle_timeout', c.idle !== undefined ? c.idle : '900');
      await page.fill('#pcpwd1', c.pw1 !== undefined ? c.pw1 : PLACEHOLDER);
      await page.fill('#pcpwd2', c.pw2 !== undefined ? c.pw2 : PLACEHOLDER);
      await refused(() => page.click('#save_settings'), c.message);
    }
    await page.selectOption('#default_schedule .sched_start', '36');
    await page.selectOption('#default_schedule .sched_end', '15');
    await page.fill('#pcpwd1', PLACEHOLDER);
    await page.fill('#pcpwd2', PLACEHOLDER);
    await refused(() => page.click('#default_schedule .sched_add'), /end \(08:00\) is before the start \(18:00\)/);
    checkStore('after refused saves');
    await checkDaemon('after refused saves');
  });

  await step('turning filtering on with a preset and a new password', async () => {
    // The time-out in words as it is typed.
    for (const [typed, words] of [['5400', ', that is 1 hour 30 minutes'], ['3661', ', that is 1 hour 1 minute 1 second'],
                                  ['43200', ', that is 12 hours'], ['59', ''], ['9x', '']]) {
      await page.fill('#idle_timeout', typed);
      assert.strictEqual(await page.textContent('#idle_timeout_words'), words, typed);
    }
    await page.fill('#idle_timeout', '900');
    await page.fill('#pcpwd1', 'Parent pass 1');
    await page.fill('#pcpwd2', 'Parent pass 1');
    await page.selectOption('#ui_default_preset', '2');
    await send(() => page.click('#save_settings'));
    assert.match(await statusText(), /^\u2713?\s*Settings saved at \d\d:\d\d: the filter has taken them up\.$/);
    expect('url_filter_enable', '1');
    expect('idle_timeout', '900');
    expect('default_category_preset', '2');
    expect('default_category_custom', '');
    expect('superuser_pass', md5('Parent pass 1'));
    expect('user0_pass', md5('Parent pass 1'));
    checkStore('after turning filtering on');
    hooks.push('install');  // switched on: the hook is installed, the daemon not signalled
    await checkDaemon('after turning filtering on');
    await openMain();
    assert.strictEqual(await page.isChecked('#ui_enable'), true);
    assert.strictEqual(await page.isDisabled('#pcpwd1'), false);
    assert.strictEqual(await value('#ui_default_preset'), '2');
    assert.deepStrictEqual(await checkedCategories(), [1, 6, 8, 14]);
    assert.strictEqual(await value('#idle_timeout'), '900');
    assert.strictEqual(await value('#pcpwd1'), PLACEHOLDER, 'the stored password is never shown');
  });

  await step('an own choice of categories', async () => {
    await page.selectOption('#ui_default_preset', '5');
    // The own choice starts from the preset shown before.
    assert.deepStrictEqual(await checkedCategories(), [1, 6, 8, 14]);
    await page.uncheck('#default_categories_cat6');
    await page.check('#default_categories_cat7');
    await page.check('#default_categories_cat51');
    assert.deepStrictEqual(await unsavedParts(), ['sec_categories']);
    assert.ok(await page.isVisible('#sec_categories .unsaved_mark'));
    assert.match(await statusText(), /Not saved yet: blocked categories/);
    // The page comes back where the parent was, with the confirmation in sight.
    const y = await page.evaluate(() => window.scrollY);
    assert.ok(y > 300, 'the categories are further down the page: ' + y);
    await send(() => page.click('#save_settings'));
    assert.ok(Math.abs(await page.evaluate(() => window.scrollY) - y) <= 2, 'the page did not come back at ' + y);
    assert.match(await statusText(), /^\u2713?\s*Settings saved at/);
    assert.ok(await page.locator('#status').isVisible());
    const bar = await page.locator('#status').boundingBox();
    assert.ok(bar.y + bar.height <= page.viewportSize().height, 'the confirmation is out of sight');
    assert.deepStrictEqual(await unsavedParts(), []);
    expect('default_category_preset', '5');
    expect('default_category_custom', '0107081451');
    checkStore('after the own choice');
    hups++;  // filtering stays on: the daemon reloads
    await checkDaemon('after the own choice');
    await openMain();
    assert.strictEqual(await value('#ui_default_preset'), '5');
    assert.deepStrictEqual(await checkedCategories(), [1, 7, 8, 14, 51]);
  });

  await step('default schedule: add, add a group of days, change, delete', async () => {
    await addTimes('#default_schedule', 1, 16, 35);
    expect('default_schedule_day_0', '1');
    expect('default_schedule_time_start_0', '16');
    expect('default_schedule_time_end_0', '35');
    checkStore('after adding Monday');
    hups++;
    await checkDaemon('after adding Monday');
    assert.deepStrictEqual(await scheduleRows('#default_schedule'), ['Monday 08:00 18:00']);

    await addTimes('#default_schedule', 'weekdays', 40, 41);
    for (let n = 1; n <= 5; n++) {
      expect('default_schedule_day_' + n, String(n));
      expect('default_schedule_time_start_' + n, '40');
      expect('default_schedule_time_end_' + n, '41');
    }
    checkStore('after adding Monday to Friday');
    hups++;
    assert.strictEqual((await scheduleRows('#default_schedule')).length, 6);

    await page.click('#default_schedule tr[data-slot="0"] button:has-text("Change")');
    await page.selectOption('#default_schedule .sched_day', '0');
    await page.selectOption('#default_schedule .sched_start', '18');
    await page.selectOption('#default_schedule .sched_end', '23');
    await send(() => page.click('#default_schedule .sched_add'));
    expect('default_schedule_day_0', '0');
    expect('default_schedule_time_start_0', '18');
    expect('default_schedule_time_end_0', '23');
    checkStore('after changing the first entry');
    hups++;

    await send(() => page.click('#default_schedule tr[data-slot="5"] button:has-text("Delete")'));
    for (const part of ['day', 'time_start', 'time_end']) forget('default_schedule_' + part + '_5');
    checkStore('after deleting Friday');
    hups++;
    await checkDaemon('after the schedule changes');

    await openMain();
    assert.deepStrictEqual(await scheduleRows('#default_schedule'), [
      'Monday 20:00 21:00', 'Tuesday 20:00 21:00', 'Wednesday 20:00 21:00', 'Thursday 20:00 21:00',
      'Sunday 09:00 12:00']);
    assert.strictEqual(await page.$$eval('#default_schedule .wk-cell.on', (l) => l.length), 6 + 4 * 2);
  });

  await step('a value carried through a page change comes back as the same text', async () => {
    // Unsaved changes travel with the page; an own list is never typed by
    // hand, so it is planted here to carry markup through the program.
    await page.selectOption('#ui_default_preset', '0');
    await page.fill('#idle_timeout', '1200');
    await page.evaluate((v) => { categories.custom = v; }, INJECTED);  // eslint-disable-line no-undef
    await addTimes('#default_schedule', 6, 20, 21);
    expect('default_schedule_day_5', '6');
    expect('default_schedule_time_start_5', '20');
    expect('default_schedule_time_end_5', '21');
    checkStore('after a schedule change with unsaved settings');
    hups++;
    assert.strictEqual(await fieldValue('default_category_custom'), INJECTED);
    assert.strictEqual(await page.$('#injected'), null, 'markup from a value reached the page');
    assert.strictEqual(await value('#ui_default_preset'), '0', 'unsaved preset lost');
    assert.strictEqual(await value('#idle_timeout'), '1200', 'unsaved time-out lost');
    // Carried through the page change, they are still not stored, and say so.
    assert.deepStrictEqual(await unsavedParts(), ['sec_general', 'sec_categories']);
    assert.match(await statusText(), /^\u2713?\s*Times saved at \d\d:\d\d: the filter has taken them up\. Not saved yet: filtering and password, blocked categories\./);
    // "Undo changes" asks first, then shows the stored settings again.
    const asked = dialogs.length;
    await send(() => page.click('#cancel_settings'));
    assert.match(dialogs.slice(asked).join('\n'), /Drop the changes that are not saved yet/);
    assert.strictEqual(await value('#ui_default_preset'), '5');
    assert.strictEqual(await value('#idle_timeout'), '900');
    assert.deepStrictEqual(await unsavedParts(), []);
    checkStore('after undo');
    await checkDaemon('after undo');
  });

  await step('leaving with unsaved changes asks first, also after they travelled through a page change', async () => {
    // Each case in a tab of its own; the browser asks only on a page the
    // parent has typed into, so the changes are typed, not set by script.
    const closeAndSee = async (p) => {
      const seen = [];
      p.on('dialog', (d) => { seen.push(d.type()); d.accept(); });
      const closed = new Promise((r) => p.once('close', r));
      await p.close({ runBeforeUnload: true });
      await Promise.race([closed, sleep(5000)]);
      assert.ok(p.isClosed(), 'the tab did not close');
      return seen;
    };
    const tab = async () => {
      const p = await context.newPage();
      await p.goto(world.pageUrl, { waitUntil: 'load' });
      return p;
    };
    let p = await tab();
    await p.click('#idle_timeout');
    assert.deepStrictEqual(await closeAndSee(p), [], 'asked although nothing changed');

    p = await tab();
    await p.click('#idle_timeout');
    await p.keyboard.press('End');
    await p.keyboard.type('0');
    assert.deepStrictEqual(await closeAndSee(p), ['beforeunload'], 'left with a changed time-out without a word');

    // Carried to the user page and back, the change is still unsaved.
    p = await tab();
    await p.click('#idle_timeout');
    await p.keyboard.press('End');
    await p.keyboard.type('0');
    await Promise.all([p.waitForNavigation({ waitUntil: 'load' }), p.click('#add_user')]);
    await Promise.all([p.waitForNavigation({ waitUntil: 'load' }), p.click('#cancel_user')]);
    assert.strictEqual(await p.$eval('#idle_timeout', (e) => e.value), '9000');
    assert.deepStrictEqual(await p.$$eval('section.unsaved', (l) => l.map((e) => e.id)), ['sec_general']);
    await p.click('#idle_timeout');
    assert.deepStrictEqual(await closeAndSee(p), ['beforeunload'], 'left with a carried change without a word');
    checkStore('after tabs left unsaved');
    await checkDaemon('after tabs left unsaved');
  });

  await step('a refused value from the program comes back as its error page', async () => {
    // Past the page's own checks (as an old or a forged page would be).
    await page.evaluate(() => { idleProblem = () => ''; });  // eslint-disable-line no-undef
    await page.fill('#idle_timeout', '30');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#save_settings')]);
    assert.strictEqual(await page.textContent('#error_title'), 'Parental Controls');
    assert.strictEqual(await page.textContent('#error_message'), 'Read html variable failed.');
    hups++;  // a refused save still asks the daemon to reload what is stored
    checkStore('after a refused save');
    await checkDaemon('after a refused save');
    await send(() => page.click('#back_to_settings'));
    assert.strictEqual(await value('#idle_timeout'), '900');
  });

  await step('per-user mode', async () => {
    await page.check('#ui_mode_user');
    await send(() => page.click('#save_settings'));
    expect('per_user_setting', '1');
    checkStore('after per-user mode');
    hups++;
    await checkDaemon('after per-user mode');
    await openMain();
    assert.strictEqual(await page.isChecked('#ui_mode_user'), true);
  });

  // The rows of the rules for every device, which a new user starts with.
  let defaultRows;
  const WEEKDAY_ROWS = ['Monday 20:00 21:00', 'Tuesday 20:00 21:00', 'Wednesday 20:00 21:00', 'Thursday 20:00 21:00'];

  await step('a reversed time or an over-long category list posted by curl is refused, the store unchanged', async () => {
    // Posted as from a page just shown: whatever hidden token such a page
    // carries goes along, so that only the values are refused.
    const post = async (fields) => {
      const token = /name="zv_token" value="([^"]*)"/.exec((await httpGet(world.pageUrl)).body);
      const form = Object.assign(token ? { zv_token: token[1] } : {}, fields);
      return execFileSync('curl', ['-sS', '--max-time', '20', '--data-binary', '@-', world.pageUrl],
                          { input: new URLSearchParams(form).toString(), encoding: 'utf8' });
    };
    const page1 = { pcpwd1: PLACEHOLDER, pcpwd2: PLACEHOLDER, ParentalControlsEditUserIndex: '-1' };
    const cases = [
      // Saturday from 22:00 until 02:30, as a new entry and in an entry's own fields.
      Object.assign({ Submit: 'add_edit_schedule', new_schedule_index: '9', new_schedule_day: '6',
                      new_schedule_time_start: '44', new_schedule_time_end: '4' }, page1),
      Object.assign({ Submit: 'add_edit_schedule', new_schedule_index: '-1', default_schedule_day_9: '6',
                      default_schedule_time_start_9: '44', default_schedule_time_end_9: '4' }, page1),
      // A new user whose only times end before they start.
      Object.assign({ Submit: 'save_add_or_edit_new_user', new_user_index: '5', new_user_name: 'Rev',
                      new_user_pass: md5('r'), new_user_status: '1', new_user_category_preset: '0',
                      new_user_category_custom: '', new_user_schedule_day_0: '6', new_user_schedule_time_start_0: '44',
                      new_user_schedule_time_end_0: '4' }, page1),
      // 53 codes: longer than every code once.
      Object.assign({ Submit: 'save_settings', url_filter_enable: '1', per_user_setting: '1', idle_timeout: '900',
                      superuser_pass: PLACEHOLDER, default_category_preset: '5', default_category_custom: '00'.repeat(53) }, page1),
    ];
    for (const c of cases) {
      const body = await post(c);
      assert.match(body, /Read html variable failed\./, c.Submit + ' was not refused');
      if (c.Submit === 'save_add_or_edit_new_user') {
        // The user's own keys go before the times, as for any refused entry;
        // the refused times are not stored.
        expect('user5_name', 'Rev');
        expect('user5_pass', md5('r'));
        expect('user5_status', '1');
        expect('user5_category_preset', '0');
        expect('user5_category_custom', '');
      }
      checkStore('after a refused ' + c.Submit);
      hups++;  // a refused save still asks the daemon to reload what is stored
      await checkDaemon('after a refused ' + c.Submit);
    }
    // The same user with its times the right way round is taken (into a
    // free slot: the refused one holds its keys), then both are removed.
    const right = Object.assign({}, cases[2], { new_user_index: '6', new_user_schedule_time_start_0: '4',
                                                new_user_schedule_time_end_0: '44' });
    assert.doesNotMatch(await post(right), /Read html variable failed|changed elsewhere/);
    expect('user6_name', 'Rev');
    expect('user6_pass', md5('r'));
    expect('user6_status', '1');
    expect('user6_category_preset', '0');
    expect('user6_category_custom', '');
    expect('user6_schedule_day_0', '6');
    expect('user6_schedule_time_start_0', '4');
    expect('user6_schedule_time_end_0', '44');
    checkStore('after the same user with its times in order');
    // Each save signals the daemon; two signals sent back to back can reach
    // a busy daemon as one, so the first is seen logged before the next.
    hups++;
    await checkDaemon('after the same user with its times in order');
    const removal = {};
    for (const u of [5, 6]) {
      Object.assign(removal, { ['user' + u + '_name']: '', ['user' + u + '_name_old']: 'Rev', ['user' + u + '_pass']: PLACEHOLDER,
                               ['user' + u + '_status']: '1', ['user' + u + '_category_preset']: '0',
                               ['user' + u + '_category_custom']: '' });
    }
    assert.doesNotMatch(await post(Object.assign({ Submit: 'remove_user' }, removal, page1)), /Read html variable failed|changed elsewhere/);
    for (const k of Object.keys(expected)) if (/^url_filtering\.user[56]_/.test(k)) delete expected[k];
    checkStore('after removing those users');
    hups++;
    await checkDaemon('after removing those users');
  });

  await step('adding a user: wrong values are explained', async () => {
    await openMain();
    defaultRows = await scheduleRows('#default_schedule');
    assert.deepStrictEqual(defaultRows, WEEKDAY_ROWS.concat(['Saturday 10:00 11:00', 'Sunday 09:00 12:00']));
    await send(() => page.click('#add_user'));
    assert.match(await page.textContent('#account_title'), /Add a user/);
    assert.strictEqual(await value('#new_user_name'), '');
    assert.strictEqual(await page.isChecked('#ui_status'), true);
    const cases = [
      { name: '', message: /Enter a name/ },
      { name: 'Say "hi"', message: /double quote/ },
      { name: 'a'.repeat(33), message: /too long: at most 32/ },
      { name: '\u00e9'.repeat(17), message: /too long: at most 32/ },  // 34 bytes
      { name: 'Tom', message: /Enter a password/ },
      { name: 'Tom', pw1: 'one', pw2: 'two', message: /two passwords differ/ },
    ];
    for (const c of cases) {
      await page.fill('#new_user_name', c.name);
      await page.fill('#add_edit_pcpwd1', c.pw1 || '');
      await page.fill('#add_edit_pcpwd2', c.pw2 || '');
      await refused(() => page.click('#save_user'), c.message);
    }
    checkStore('after refused users');
  });

  await step('adding a user with a password and times', async () => {
    // A new user starts with the times of the rules for every device, not
    // with none (a user without times is never filtered).
    assert.deepStrictEqual(await scheduleRows('#user_schedule'), defaultRows);
    assert.match(await page.textContent('#schedule_start_note'), /starts with the same times as the rules for every device/);
    assert.match(await statusText(), /This user is not saved yet/);
    await page.fill('#new_user_name', NAME1);
    await page.fill('#add_edit_pcpwd1', 'kid pass');
    await page.fill('#add_edit_pcpwd2', 'kid pass');
    await page.selectOption('#ui_user_preset', '1');
    await addTimes('#user_schedule', 6, 20, 23);
    // Nothing is stored until the user is saved; what was typed survives.
    checkStore('after times of a new user');
    await checkDaemon('after times of a new user');
    assert.strictEqual(await value('#new_user_name'), NAME1);
    assert.strictEqual(await page.$$eval('#sec_account i, #sec_account b', (l) => l.length), 0);
    assert.strictEqual(await value('#ui_user_preset'), '1');
    const withSaturday = WEEKDAY_ROWS.concat(['Saturday 10:00 11:00', 'Saturday 10:00 12:00', 'Sunday 09:00 12:00']);
    assert.deepStrictEqual(await scheduleRows('#user_schedule'), withSaturday);
    assert.deepStrictEqual(await unsavedParts(), ['sec_account', 'sec_categories', 'sec_schedule']);
    // The new user's times travel with the page: add, delete, change.
    await addTimes('#user_schedule', 0, 2, 3);
    assert.deepStrictEqual(await scheduleRows('#user_schedule'),
                           withSaturday.slice(0, 6).concat(['Sunday 01:00 02:00', 'Sunday 09:00 12:00']));
    await send(() => page.click('#user_schedule tr[data-slot="7"] button:has-text("Delete")'));
    assert.deepStrictEqual(await scheduleRows('#user_schedule'), withSaturday);
    await page.click('#user_schedule tr[data-slot="6"] button:has-text("Change")');
    await page.selectOption('#user_schedule .sched_end', '24');
    await send(() => page.click('#user_schedule .sched_add'));
    assert.deepStrictEqual(await scheduleRows('#user_schedule'),
                           WEEKDAY_ROWS.concat(['Saturday 10:00 11:00', 'Saturday 10:00 12:30', 'Sunday 09:00 12:00']));
    assert.strictEqual(await value('#new_user_name'), NAME1);
    checkStore('after changing the times of a new user');
    await checkDaemon('after changing the times of a new user');
    await page.screenshot({ path: path.join(world.outDir, 'edit-page.png'), fullPage: true });

    await send(() => page.click('#save_user'));
    expect('user1_name', NAME1);
    expect('user1_pass', md5('kid pass'));
    expect('user1_status', '1');
    expect('user1_category_preset', '1');
    expect('user1_category_custom', '');
    copyTimes('default', 'user1');
    expect('user1_schedule_day_6', '6');
    expect('user1_schedule_time_start_6', '20');
    expect('user1_schedule_time_end_6', '24');
    checkStore('after adding the user');
    hups++;
    await checkDaemon('after adding the user');
    const saved = await statusText();
    assert.ok(saved.includes('User \u201c' + NAME1 + '\u201d saved at '), 'no confirmation: ' + saved);
    assert.match(saved, /: the filter has taken it up\.$/);

    await openMain();
    assert.deepStrictEqual(await page.$$eval('#users_table tbody tr td.name', (l) => l.map((t) => t.textContent)), [NAME1]);
    assert.strictEqual(await page.$$eval('main i, main b', (l) => l.length), 0, 'a name became markup');
    const raw = (await httpGet(world.pageUrl)).body;
    assert.ok(!raw.includes(NAME1), 'the name is sent into the page unescaped');
  });

  // Category name -> [attempts, accessed, blocked] of one table of the page.
  const statsOf = (owner) => page.$$eval('#stats_tables .stat[data-owner="' + owner + '"] tbody tr', (rows) =>
    Object.fromEntries(rows.map((r) => [r.cells[0].textContent, [1, 2, 3].map((i) => Number(r.cells[i].textContent))])));
  const SHOWN = ['Adult/Mature Content', 'Pornography', 'Sex Education', 'Intimate Apparel/Swimsuit', 'Nudity',
                 'Alcohol/Tobacco', 'Illegal/Questionable', 'Gambling', 'Violence/Hate/Racism', 'Weapons',
                 'Illegal Drugs', 'Hacking/Proxy Avoidance'];
  const zeroStats = (changes) => Object.assign(Object.fromEntries(SHOWN.map((n) => [n, [0, 0, 0]])), changes || {});
  const globalCounts = { Pornography: [5, 2, 3], 'Hacking/Proxy Avoidance': [2, 2, 0] };

  if (statCount) {
    await step('statistics show what the filter counted, per category and user', async () => {
      const count = (service, blocked, user, index, times) =>
        execFileSync(statCount, [String(service), blocked ? '1' : '0', user, String(index), String(times)]);
      count(3, true, '', 0, 3);        // Pornography: 3 blocked
      count(3, false, '', 0, 2);       // ... and 2 let through
      count(39, false, '', 0, 2);      // Hacking/Proxy Avoidance
      count(20, true, '', 0, 4);       // Arts/Entertainment: not one of the shown categories
      count(11, true, NAME1, 1, 1);    // Gambling for user 1
      count(11, false, NAME1, 1, 2);
      count(1, true, 'Parents', 0, 7); // the parents' own account is never shown
      await openMain();
      assert.deepStrictEqual(await page.$$eval('#stats_tables .stat', (l) => l.map((t) => t.dataset.owner)), ['G', 'U1']);
      assert.deepStrictEqual(await statsOf('G'), zeroStats(globalCounts));
      assert.deepStrictEqual(await statsOf('U1'), zeroStats({ Gambling: [3, 2, 1] }));
      assert.strictEqual(await page.textContent('#stats_tables .stat[data-owner="U1"] h3'), 'User ' + NAME1);
      // Beside each table a chart: per category a bar of attempts, the blocked part over it.
      const bars = (owner) => page.$$eval('#stats_tables .stat[data-owner="' + owner + '"] .chart .bar', (l) =>
        Object.fromEntries(l.map((b) => [b.dataset.code, [b.querySelector('.bar_attempts').style.width,
                                                          b.querySelector('.bar_blocked').style.width,
                                                          b.querySelector('.bar_value').textContent]])));
      const g = await bars('G');
      assert.deepStrictEqual(Object.keys(g).map(Number).sort((a, b) => a - b), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 25]);
      assert.deepStrictEqual(g['1'], ['100%', '60%', '3 / 5']);
      assert.deepStrictEqual(g['25'], ['40%', '0%', '0 / 2']);
      assert.deepStrictEqual(g['0'], ['0%', '0%', '0 / 0']);
      assert.deepStrictEqual((await bars('U1'))['7'], ['100%', '33.3%', '1 / 3']);
      const table = await page.locator('#stats_tables .stat[data-owner="G"] table').boundingBox();
      const chart = await page.locator('#stats_tables .stat[data-owner="G"] .chart').boundingBox();
      assert.ok(chart.x >= table.x + table.width && chart.y < table.y + table.height, 'the chart is not beside the table');
    });
  }

  await step('editing the user: status, own categories and times', async () => {
    await send(() => page.click('#users_table tr[data-user="1"] button:has-text("Edit")'));
    assert.strictEqual(await value('#new_user_name'), NAME1);
    assert.strictEqual(await page.isChecked('#ui_status'), true);
    assert.strictEqual(await value('#ui_user_preset'), '1');
    assert.strictEqual(await value('#add_edit_pcpwd1'), PLACEHOLDER);
    const stored = WEEKDAY_ROWS.concat(['Saturday 10:00 11:00', 'Saturday 10:00 12:30']);
    assert.deepStrictEqual(await scheduleRows('#user_schedule'), stored.concat(['Sunday 09:00 12:00']));
    assert.deepStrictEqual(await unsavedParts(), []);
    await page.uncheck('#ui_status');
    await page.selectOption('#ui_user_preset', '5');
    await page.uncheck('#user_categories_cat25');
    assert.deepStrictEqual(await unsavedParts(), ['sec_account', 'sec_categories']);
    // Times of an existing user are stored at once.
    await addTimes('#user_schedule', 0, 30, 31);
    expect('user1_schedule_day_7', '0');
    expect('user1_schedule_time_start_7', '30');
    expect('user1_schedule_time_end_7', '31');
    checkStore('after times of an existing user');
    hups++;
    await checkDaemon('after times of an existing user');
    await send(() => page.click('#user_schedule tr[data-slot="0"] button:has-text("Delete")'));
    for (const part of ['day', 'time_start', 'time_end']) forget('user1_schedule_' + part + '_0');
    checkStore('after deleting times of an existing user');
    hups++;
    await checkDaemon('after deleting times of an existing user');
    assert.deepStrictEqual(await scheduleRows('#user_schedule'), stored.concat(['Sunday 15:00 16:00']));
    assert.strictEqual(await page.isChecked('#ui_status'), false, 'unsaved status lost');
    assert.strictEqual(await value('#ui_user_preset'), '5');
    // Still not stored, and still marked so after two page changes.
    assert.deepStrictEqual(await unsavedParts(), ['sec_account', 'sec_categories']);
    assert.match(await statusText(), /Times saved at .* Not saved yet: name, password or status, blocked categories/);
    await send(() => page.click('#save_user'));
    expect('user1_status', '0');
    expect('user1_category_preset', '5');
    expect('user1_category_custom', '0001020406070814');
    checkStore('after editing the user');
    hups++;
    await checkDaemon('after editing the user');
  });

  await step('a second user: added, new password, removed; logins end only where they should', async () => {
    await send(() => page.click('#add_user'));
    await page.fill('#new_user_name', 'Zoe');
    await page.fill('#add_edit_pcpwd1', 'z');
    await page.fill('#add_edit_pcpwd2', 'z');
    // Times picked but never added are not dropped: the page asks, and adds them.
    await page.selectOption('#user_schedule .sched_day', '5');
    await page.selectOption('#user_schedule .sched_start', '40');
    await page.selectOption('#user_schedule .sched_end', '41');
    assert.deepStrictEqual(await unsavedParts(), ['sec_account', 'sec_schedule']);
    const asked = dialogs.length;
    await send(() => page.click('#save_user'));
    assert.match(dialogs.slice(asked).join('\n'), /The times Friday 20:00–21:00 are picked but not added yet\. Save the user with them\?/);
    const zoe = { user2_name: 'Zoe', user2_pass: md5('z'), user2_status: '1', user2_category_preset: '0', user2_category_custom: '' };
    for (const n of [0, 1, 2, 3, 4, 5]) {
      for (const part of ['day', 'time_start', 'time_end']) zoe['user2_schedule_' + part + '_' + n] = expected[M + 'default_schedule_' + part + '_' + n];
    }
    Object.assign(zoe, { user2_schedule_day_6: '5', user2_schedule_time_start_6: '40', user2_schedule_time_end_6: '41' });
    for (const [k, v] of Object.entries(zoe)) expect(k, v);
    checkStore('after adding Zoe');
    hups++;
    assert.deepStrictEqual(await page.$$eval('#users_table tbody tr td.name', (l) => l.map((t) => t.textContent)), [NAME1, 'Zoe']);
    // A new password ends the user's logins, and nobody else's.
    world.clientTool('add', '127.0.0.2', CLIENT_A);
    world.clientTool('login', CLIENT_A, 'Zoe', '2');
    world.clientTool('add', '127.0.0.3', CLIENT_B);
    world.clientTool('login', CLIENT_B, 'Parents', '0');
    await send(() => page.click('#users_table tr[data-user="2"] button:has-text("Edit")'));
    await page.fill('#add_edit_pcpwd1', 'z2');
    await page.fill('#add_edit_pcpwd2', 'z2');
    await send(() => page.click('#save_user'));
    zoe.user2_pass = md5('z2');
    expect('user2_pass', zoe.user2_pass);
    checkStore('after a new password for Zoe');
    hups++;
    assert.deepStrictEqual(world.logins(), { [CLIENT_A]: null, [CLIENT_B]: 'Parents' });
    // Saving the user unchanged keeps the login.
    world.clientTool('login', CLIENT_A, 'Zoe', '2');
    await send(() => page.click('#users_table tr[data-user="2"] button:has-text("Edit")'));
    await send(() => page.click('#save_user'));
    checkStore('after saving Zoe unchanged');
    hups++;
    assert.deepStrictEqual(world.logins(), { [CLIENT_A]: 'Zoe', [CLIENT_B]: 'Parents' });
    await send(() => page.click('#users_table tr[data-user="2"] button:has-text("Remove")'));
    assert.deepStrictEqual(world.logins(), { [CLIENT_A]: null, [CLIENT_B]: 'Parents' }, 'the removed user is logged out, nobody else');
    for (const k of Object.keys(zoe)) forget(k);
    checkStore('after removing Zoe');
    hups++;
    await checkDaemon('after removing Zoe');
    assert.deepStrictEqual(await page.$$eval('#users_table tbody tr td.name', (l) => l.map((t) => t.textContent)), [NAME1]);
  });

  await step('statistics: the counts are shown and cleared', async () => {
    await openMain();
    // User 1 is disabled now, so only the global table is left.
    assert.deepStrictEqual(await page.$$eval('#stats_tables .stat', (l) => l.map((t) => t.dataset.owner)), ['G']);
    assert.deepStrictEqual(await statsOf('G'), zeroStats(statCount ? globalCounts : {}));
    const before = await page.textContent('#last_reset');
    assert.match(before, /^01\/01\/1970 /, 'counts never cleared show the start of the epoch');
    assert.strictEqual(await page.textContent('#stats_scope'),
                       'Shown here: web requests in the twelve main categories; the others are counted too.');
    assert.deepStrictEqual([await page.isVisible('#stats_since'), await page.isVisible('#stats_never')], [false, true]);
    await page.screenshot({ path: path.join(world.outDir, 'main-page.png'), fullPage: true });
    await send(() => page.click('#reset_log'));
    assert.match(await statusText(), /Counts cleared at \d\d:\d\d\./);
    const after = (await page.textContent('#last_reset')).trim();
    const m = after.match(/^(\d\d)\/(\d\d)\/(\d{4}) [ \d]\d:\d\d:\d\d$/);
    assert.ok(m, 'last reset date: ' + after);
    const shown = Date.UTC(Number(m[3]), Number(m[1]) - 1, Number(m[2]));
    assert.ok(Math.abs(shown - Date.now()) < 2 * 86400e3, 'the last reset is not today: ' + after);
    // Beside the program's month-first date, the same date in words.
    const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September',
                    'October', 'November', 'December'];
    const hour = m[0].slice(11, 13).trim().padStart(2, '0');
    assert.strictEqual(await page.textContent('#last_reset_words'),
                       '(' + Number(m[2]) + ' ' + MONTHS[Number(m[1]) - 1] + ' ' + m[3] + ', ' + hour + ':' + m[0].slice(14, 16) + ')');
    assert.deepStrictEqual(await statsOf('G'), zeroStats());
    assert.deepStrictEqual([await page.isVisible('#stats_since'), await page.isVisible('#stats_never')], [true, false]);
    checkStore('after clearing the counts');
    await checkDaemon('after clearing the counts');
  });

  await step('leaving the user page without saving keeps the store', async () => {
    await send(() => page.click('#users_table tr[data-user="1"] button:has-text("Edit")'));
    await page.fill('#new_user_name', 'Not saved');
    await send(() => page.click('#cancel_user'));
    assert.deepStrictEqual(await page.$$eval('#users_table tbody tr td.name', (l) => l.map((t) => t.textContent)), [NAME1]);
    checkStore('after leaving the user page');
    await checkDaemon('after leaving the user page');
  });

  await step("a new parents' password ends the parents' logins", async () => {
    await openMain();
    await page.fill('#pcpwd1', 'Parent pass 2');
    await page.fill('#pcpwd2', 'Parent pass 2');
    await send(() => page.click('#save_settings'));
    expect('superuser_pass', md5('Parent pass 2'));
    expect('user0_pass', md5('Parent pass 2'));
    checkStore("after a new parents' password");
    hups++;
    await checkDaemon("after a new parents' password");
    assert.deepStrictEqual(world.logins(), { [CLIENT_A]: null, [CLIENT_B]: null });
    // Saving without a new password keeps the parents logged in.
    world.clientTool('login', CLIENT_B, 'Parents', '0');
    await send(() => page.click('#save_settings'));
    hups++;
    checkStore('after saving the same settings');
    assert.deepStrictEqual(world.logins(), { [CLIENT_A]: null, [CLIENT_B]: 'Parents' });
  });

  await step('filtering off: the hook is removed, and the disabled fields still travel', async () => {
    await openMain();
    await page.uncheck('#ui_enable');
    assert.strictEqual(await page.textContent('#ui_enable_text'), 'Filtering is off: nothing is blocked');
    assert.strictEqual(await page.isDisabled('#pcpwd1'), false);
    await send(() => page.click('#save_settings'));
    expect('url_filter_enable', '0');
    checkStore('after turning filtering off');
    hooks.push('remove');
    await checkDaemon('after turning filtering off');
    assert.strictEqual(await page.isDisabled('#pcpwd1'), false);
    assert.strictEqual(await page.isDisabled('#ui_mode_user'), true);
    assert.strictEqual(await page.isChecked('#ui_mode_user'), true);
    // A page change needs the password fields, which are disabled now.
    await addTimes('#default_schedule', 3, 2, 3);
    expect('default_schedule_day_6', '3');
    expect('default_schedule_time_start_6', '2');
    expect('default_schedule_time_end_6', '3');
    checkStore('after a schedule change with filtering off');
    hups++;
    await checkDaemon('after a schedule change with filtering off');
    assert.ok((await scheduleRows('#default_schedule')).includes('Wednesday 01:00 02:00'));
    // Seven entries are stored: a whole week more does not fit in ten.
    await page.selectOption('#default_schedule .sched_day', 'everyday');
    await refused(() => page.click('#default_schedule .sched_add'), /at most 10 entries: only 3 more can be added/);
    checkStore('after a week that does not fit');
  });

  await step('a user with categories but no times is pointed out before saving', async () => {
    const max = { user3_name: 'Max', user3_pass: md5('m'), user3_status: '1', user3_category_preset: '0',
                  user3_category_custom: '' };
    for (const [k, v] of Object.entries(max)) { world.setStore('url_filtering', k, v); expect(k, v); }
    await openMain();
    assert.strictEqual(await page.textContent('#users_table tr[data-user="3"] td.warn'), 'none: nothing blocked');
    await send(() => page.click('#users_table tr[data-user="3"] button:has-text("Edit")'));
    const asked = dialogs.length;
    answer = false;
    await page.evaluate(() => { window.__notSent = true; });
    await page.click('#save_user');
    await sleep(300);
    answer = true;
    assert.match(dialogs.slice(asked).join('\n'), /\u201cMax\u201d has no times yet, so nothing will be blocked for them/);
    assert.strictEqual(await page.evaluate(() => window.__notSent === true), true, 'saved although the parent said no');
    checkStore('after a user without times was not saved');
    await checkDaemon('after a user without times was not saved');
    // Times picked for an existing user and not added go in with the user.
    await page.selectOption('#user_schedule .sched_day', 'weekend');
    await page.selectOption('#user_schedule .sched_start', '16');
    await page.selectOption('#user_schedule .sched_end', '39');
    const again = dialogs.length;
    await send(() => page.click('#save_user'));
    const questions = dialogs.slice(again).join('\n');
    assert.match(questions, /The times Saturday and Sunday 08:00–20:00 are picked but not added yet/);
    assert.doesNotMatch(questions, /no times yet/);
    for (const [n, day] of [[0, '6'], [1, '0']]) {
      expect('user3_schedule_day_' + n, day);
      expect('user3_schedule_time_start_' + n, '16');
      expect('user3_schedule_time_end_' + n, '39');
    }
    checkStore('after a user saved with the times picked');
    hups++;
    await checkDaemon('after a user saved with the times picked');
    assert.strictEqual(await page.textContent('#users_table tr[data-user="3"] td:nth-child(4)'), '2 entries');
  });

  await step('on a phone-width screen the pages read whole: no word broken inside, nothing wider than the screen', async () => {
    const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2,
                                             isMobile: true, hasTouch: true });
    const p = await phone.newPage();
    p.on('pageerror', (e) => pageErrors.push(e.message));
    // Every visible word is laid out on one line: a word broken inside has
    // boxes on two lines. Words end at blanks, at "/" and at "-", where a
    // line may end.
    const brokenWords = () => p.evaluate(() => {
      const out = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const host = n.parentElement;
        if (!host || host.closest('script, style, option, select, [hidden]') || !host.getClientRects().length) continue;
        for (const m of n.data.matchAll(/[^\s\/-]+/g)) {
          const r = document.createRange();
          r.setStart(n, m.index);
          r.setEnd(n, m.index + m[0].length);
          const tops = new Set(Array.from(r.getClientRects()).filter((b) => b.width > 0).map((b) => Math.round(b.top)));
          if (tops.size > 1) out.push(m[0]);
        }
      }
      return out;
    });
    // A page wider than the screen is shrunk by the phone, which makes every
    // word smaller: the layout must fit the 390 pixels themselves.
    const tooWide = () => p.evaluate(() => Math.max(window.innerWidth, document.documentElement.scrollWidth) - 390);
    await p.goto(world.pageUrl, { waitUntil: 'load' });
    assert.deepStrictEqual(await brokenWords(), [], 'words broken on the main page');
    assert.ok(await tooWide() <= 0, 'the main page is wider than the screen');
    const save = await p.locator('#save_settings').boundingBox();
    assert.ok(save.y + save.height <= 844, 'Save settings is out of sight on a phone: ' + JSON.stringify(save));
    // What the phone shows first, and the whole page (in which the action
    // bar is drawn where the screen's bottom edge would be).
    await p.screenshot({ path: path.join(world.outDir, 'phone-screen.png') });
    await p.screenshot({ path: path.join(world.outDir, 'phone-page.png'), fullPage: true });
    await Promise.all([p.waitForNavigation({ waitUntil: 'load' }), p.click('#users_table tr[data-user="1"] button:has-text("Edit")')]);
    assert.deepStrictEqual(await brokenWords(), [], 'words broken on the user page');
    assert.ok(await tooWide() <= 0, 'the user page is wider than the screen');
    await p.screenshot({ path: path.join(world.outDir, 'phone-edit-page.png'), fullPage: true });
    await phone.close();
  });

  assert.deepStrictEqual(pageErrors, [], 'script errors on the pages');
  await context.close();

  await step('the program reported no fault to the web server', async () => {
    // In a sanitizer build the program's reports land on the server's standard error.
    await sleep(200);
    const log = world.serverOutput + (fs.existsSync(world.errorLog) ? fs.readFileSync(world.errorLog, 'utf8') : '');
    const faults = log.split('\n').filter((l) => /AddressSanitizer|LeakSanitizer|runtime error:/.test(l));
    assert.deepStrictEqual(faults, []);
  });
}

runScenario('settings_page.test.js BUILD_DIR [OUT_DIR] [STAT_COUNT]', buildDir, outDir, scenario)
  .then((code) => process.exit(code), (e) => { console.error(e); process.exit(1); });
