// The world the settings page runs in, made private for one test run: an
// installed www/ tree served by lighttpd on a free loopback port, a root
// folder (ZV_ROOT) with the store and the daemon's pid file, a stand-in
// daemon that counts the SIGHUPs it gets, a stand-in hook script that logs
// its argument, and headless Chromium. Everything is removed again by
// close(), also after a failure.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const http = require('http');
const { spawn, spawnSync, execFileSync } = require('child_process');

const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;

function which(name) {
  for (const dir of (process.env.PATH || '').split(':').concat(['/usr/sbin', '/usr/bin', '/sbin'])) {
    const p = path.join(dir || '.', name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch (_) { /* next */ }
  }
  return null;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

function httpGet(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('timeout: ' + url)));
  });
}

async function waitFor(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

// The stand-in filtering daemon: its own process group (the page signals the
// whole group), its pid in the pid file, one line per SIGHUP in its log. It
// ends by itself once the test is gone, so that a test stopped from outside
// leaves no daemon behind.
const DAEMON_SOURCE = `
const fs = require('fs');
const [pidFile, log, testPid] = process.argv.slice(1);
// The page signals only a process named as the filtering daemon.
process.title = 'kelpd';
process.on('SIGHUP', () => fs.appendFileSync(log, 'HUP\\n'));
process.on('SIGTERM', () => process.exit(0));
fs.writeFileSync(pidFile, process.pid + '\\n');
setInterval(() => { try { process.kill(Number(testPid), 0); } catch (_) { process.exit(0); } }, 500);
`;

const LIGHTTPD_WATCH = `
"$1" -D -f "$2" & server=$!
trap 'kill "$server" 2>/dev/null; wait "$server"; exit 0' TERM
while kill -0 "$3" 2>/dev/null && kill -0 "$server" 2>/dev/null; do sleep 0.2; done
kill "$server" 2>/dev/null
wait "$server"
`;

class World {
  constructor(buildDir, outDir) {
    this.buildDir = buildDir;
    this.outDir = outDir;
    this.children = [];
  }

  async open() {
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-browser-'));
    this.prefix = path.join(this.tmp, 'prefix');
    this.root = path.join(this.tmp, 'root');
    fs.mkdirSync(path.join(this.root, 'etc'), { recursive: true });
    fs.mkdirSync(path.join(this.root, 'var', 'run'), { recursive: true });
    this.store = path.join(this.root, 'etc', 'zv.conf');
    // The router's time zone, so that dates on the page are UTC whatever the machine's zone.
    fs.writeFileSync(path.join(this.root, 'etc', 'TZ'), 'UTC0');
    fs.mkdirSync(this.outDir, { recursive: true });

    execFileSync('cmake', ['--install', this.buildDir, '--prefix', this.prefix], { stdio: 'pipe' });
    this.cgi = path.join(this.prefix, 'www', 'cgi-bin', 'guardpanel');
    this.zvcfgTool = path.join(this.prefix, 'bin', 'zvcfg');
    for (const f of [this.cgi, this.zvcfgTool,
                     path.join(this.prefix, 'www', 'html', 'parental1.htm'),
                     path.join(this.prefix, 'www', 'html', 'parental_pcedit.htm'),
                     path.join(this.prefix, 'www', 'html', 'errormessage.htm')]) {
      if (!fs.existsSync(f)) throw new Error('not installed: ' + f);
    }

    // The hook script the page runs as ../../bin/installipt.sh from cgi-bin.
    this.hookLog = path.join(this.tmp, 'hook.log');
    fs.writeFileSync(this.hookLog, '');
    const hook = path.join(this.prefix, 'bin', 'installipt.sh');
    fs.writeFileSync(hook, `#!/bin/sh\necho "$1" >> '${this.hookLog}'\n`);
    fs.chmodSync(hook, 0o755);

    this.hupLog = path.join(this.tmp, 'hup.log');
    fs.writeFileSync(this.hupLog, '');
    const pidFile = path.join(this.root, 'var', 'run', 'kelpd.pid');
    const daemon = spawn(process.execPath, ['-e', DAEMON_SOURCE, pidFile, this.hupLog, String(process.pid)],
                         { detached: true, stdio: 'ignore' });
    this.children.push(daemon);
    await waitFor('the stand-in daemon', () => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').trim());

    await this.startServer();
  }

  // The port is free when asked for, but until lighttpd binds it another
  // process on the machine (any outgoing connection) may take it: then
  // lighttpd stops at once and the next free port is tried. A server that
  // answers is asked for a file only this run has, so that the test never
  // talks to somebody else's server on that port.
  async startServer() {
    const token = path.basename(this.tmp);
    fs.writeFileSync(path.join(this.prefix, 'www', 'zv-world.txt'), token);
    for (let attempt = 1; ; attempt++) {
      try {
        await this.startServerOnce(token);
        return;
      } catch (e) {
        if (attempt >= 5 || !e.portTaken) throw e;
      }
    }
  }

  async startServerOnce(token) {
    this.port = await freePort();
    const conf = path.join(this.tmp, 'lighttpd.conf');
    this.errorLog = path.join(this.tmp, 'lighttpd-error.log');
    fs.writeFileSync(conf, [
      `server.document-root = "${path.join(this.prefix, 'www')}"`,
      `server.bind = "127.0.0.1"`,
      `server.port = ${this.port}`,
      `server.modules = ("mod_cgi", "mod_setenv")`,
      `server.errorlog = "${this.errorLog}"`,
      `server.upload-dirs = ("${this.tmp}")`,
      `$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }`,
      `setenv.add-environment = ("ZV_ROOT" => "${this.root}")`,
      // A second origin on the same server (another port), for pages that
      // play another web site.
      ...(this.secondPort ? [`$SERVER["socket"] == "127.0.0.1:${this.secondPort}" { }`,
                             `mimetype.assign = (".html" => "text/html")`] : []),
      '',
    ].join('\n'));
    if (fs.existsSync(this.errorLog)) fs.unlinkSync(this.errorLog);
    // lighttpd runs under a small shell that stops it (by its pid) when it is
    // told to and also once the test is gone, so that a test stopped from
    // outside leaves no server behind; the shell ends with lighttpd's status.
    const server = spawn('/bin/sh', ['-c', LIGHTTPD_WATCH, 'sh', which('lighttpd') || '/usr/sbin/lighttpd', conf,
                                      String(process.pid)],
                         { stdio: ['ignore', 'pipe', 'pipe'] });
    // The programs' standard error reaches the server's: sanitizer reports too.
    this.serverOutput = '';
    server.stdout.on('data', (d) => { this.serverOutput += d; });
    server.stderr.on('data', (d) => { this.serverOutput += d; });
    this.children.push(server);
    this.server = server;
    this.base = `http://127.0.0.1:${this.port}`;
    const log = () => this.serverOutput + (fs.existsSync(this.errorLog) ? fs.readFileSync(this.errorLog, 'utf8') : '');
    try {
      await waitFor('lighttpd on port ' + this.port, async () => {
        if (server.exitCode !== null || server.signalCode !== null) {
          const e = new Error('lighttpd stopped: ' + log());
          e.portTaken = /Address already in use/.test(log());
          throw e;
        }
        try {
          const r = await httpGet(this.base + '/zv-world.txt');
          if (r.status === 200 && r.body === token) return true;
          // Somebody else's server: ours cannot have bound this port.
          const e = new Error('another server answers on port ' + this.port);
          e.portTaken = true;
          throw e;
        } catch (e) {
          if (e.portTaken) throw e;
          return false;
        }
      });
    } catch (e) {
      if (server.exitCode === null && server.signalCode === null) {
        server.kill('SIGTERM');
        await new Promise((r) => server.once('exit', r));
      }
      this.children = this.children.filter((c) => c !== server);
      const err = new Error(e.message + '\n' + log());
      err.portTaken = e.portTaken;
      throw err;
    }
    this.pageUrl = this.base + '/cgi-bin/guardpanel';
    if (this.secondPort) this.secondBase = `http://127.0.0.1:${this.secondPort}`;
  }

  async launchBrowser() {
    const { chromium } = require('playwright-core');
    const exe = which('chromium') || '/usr/bin/chromium';
    const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync'];
    if (isRoot) args.push('--no-sandbox');
    this.browser = await chromium.launch({ executablePath: exe, args, chromiumSandbox: !isRoot, headless: true });
    return this.browser;
  }

  // The configuration store as {"module.key": value}, read with the store's tool.
  storeKeys() {
    if (!fs.existsSync(this.store)) return {};
    const out = execFileSync(this.zvcfgTool, ['-f', this.store, 'show'], { encoding: 'utf8' });
    const keys = {};
    for (const line of out.split('\n')) {
      if (!line) continue;
      const eq = line.indexOf('=');
      keys[line.slice(0, eq)] = unescapeStoreValue(line.slice(eq + 1));
    }
    return keys;
  }

  setStore(module, key, value) {
    execFileSync(this.zvcfgTool, ['-f', this.store, 'set', module, key, value]);
  }

  // The client table, through its tool: {mac: user name or null}.
  clientTool(...args) {
    return execFileSync(path.join(this.prefix, 'bin', 'zvclient'), args,
                        { encoding: 'utf8', env: Object.assign({}, process.env, { ZV_ROOT: this.root }) });
  }
  logins() {
    const logins = {};
    for (const line of this.clientTool('list').split('\n')) {
      const t = line.split(' ');
      if (t.length < 5) continue;
      const user = t.slice(3, -1).join(' ');
      logins[t[1]] = user === '-' ? null : user;
    }
    return logins;
  }

  hooks() { return fs.readFileSync(this.hookLog, 'utf8').split('\n').filter(Boolean); }
  hups() { return fs.readFileSync(this.hupLog, 'utf8').split('\n').filter(Boolean).length; }

  async close() {
    if (this.browser) await this.browser.close().catch(() => {});
    for (const c of this.children) {
      if (c.exitCode !== null) continue;
      try { c.kill('SIGTERM'); } catch (_) { /* gone */ }
      const done = new Promise((r) => c.once('exit', r));
      await Promise.race([done, sleep(3000)]);
      if (c.exitCode === null && c.signalCode === null) { try { c.kill('SIGKILL'); } catch (_) { /* gone */ } }
    }
    if (this.tmp && !process.env.ZV_BROWSER_KEEP) fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}

// Values in the tool's output are escaped as in the store file.
function unescapeStoreValue(v) {
  return v.replace(/\\(x[0-9a-fA-F]{2}|.)/g, (all, e) => {
    if (e === 'n') return '\n';
    if (e === 'r') return '\r';
    if (e === 't') return '\t';
    if (e[0] === 'x' && e.length === 3) return String.fromCharCode(parseInt(e.slice(1), 16));
    return e;
  });
}

// Runs the caller again inside a private IPC namespace, so that the
// program's shared blocks and locks never meet the machine's own.
function reexecInPrivateIpc() {
  if (process.env.ZV_BROWSER_PRIVATE_IPC === '1') return null;
  const unshare = which('unshare');
  if (!unshare) return { skip: 'unshare is missing' };
  const args = isRoot ? ['--ipc'] : ['--user', '--map-root-user', '--ipc'];
  const r = spawnSync(unshare, args.concat([process.execPath], process.argv.slice(1)), {
    stdio: 'inherit',
    env: Object.assign({}, process.env, { ZV_BROWSER_PRIVATE_IPC: '1' }),
  });
  if (r.error) return { skip: 'cannot enter a private IPC namespace: ' + r.error.message };
  return { status: r.status === null ? 1 : r.status };
}

// Runs one scenario in a private World and reports it as every browser test
// here does: an "ok - STEP" line per step, the lighttpd error log after a
// failure, and a closing "browser: N passed, N failed". The scenario gets the
// world and a step(name, fn) function. Resolves to the exit status: 0 passed,
// 1 failed, 77 skipped (something it needs is missing).
async function runScenario(usage, buildDir, outDir, scenario) {
  if (!buildDir) { console.error('usage: ' + usage); return 2; }
  const again = reexecInPrivateIpc();
  if (again) {
    if (again.skip) { console.log('SKIP: ' + again.skip); return 77; }
    return again.status;
  }
  let passed = 0;
  let failed = 0;
  async function step(name, fn) {
    const began = Date.now();
    await fn();
    passed++;
    console.log('ok - ' + name + ' (' + (Date.now() - began) + ' ms)');
  }
  const world = new World(path.resolve(buildDir), outDir);
  try {
    await world.open();
    await world.launchBrowser();
    await scenario(world, step);
  } catch (e) {
    failed++;
    console.log('not ok - ' + (e && e.stack || e));
    if (world.errorLog && fs.existsSync(world.errorLog)) {
      const log = fs.readFileSync(world.errorLog, 'utf8').trim();
      if (log) console.log('# lighttpd error log:\n' + log.split('\n').slice(-20).join('\n'));
    }
  } finally {
    await world.close();
  }
  console.log(`browser: ${passed} passed, ${failed} failed`);
  return failed ? 1 : 0;
}

module.exports = { World, which, freePort, sleep, httpGet, waitFor, reexecInPrivateIpc, isRoot, runScenario };
