// The Linux program end to end, in headless Chromium: the real `zephlora`
// started with its development options against local https sites that count
// as public (so the local-network rules apply as they do for users), a real
// seeder found through opentracker, and a WebM made by ffmpeg.
//
// Paths come from CTest: ZP_ZEPHLORA (the program), ZP_SEED_FILE (the seeder).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';

const here = import.meta.dirname;
const zephlora = process.env.ZP_ZEPHLORA ?? path.resolve(here, '../../build/linux/src/app/zephlora');
const seedFile = process.env.ZP_SEED_FILE ?? path.resolve(here, '../../build/linux/tests/chromium/zp_seed_file');
const homeHost = process.env.ZP_HOME_HOST ?? 'zephlora.app';
const noDownloads = 'downloads are not available in this build';

const scratch = mkdtempSync(path.join(tmpdir(), 'zp-e2e-'));
const started = []; // child processes, stopped by pid at the end

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

function waitPort(port, ms) {
  const end = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const tryOnce = () => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(); });
      c.on('error', () => (Date.now() > end ? reject(new Error('port ' + port + ' never opened')) : setTimeout(tryOnce, 50)));
    };
    tryOnce();
  });
}

function stop(child, signal = 'SIGTERM') {
  if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, signal);
}

// The suite's certificate for the home host and the other site, and the
// base64 SHA-256 of its public key that Chromium is told to trust.
function makeCert(dir) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=' + homeHost,
    '-addext', `subjectAltName=DNS:${homeHost},DNS:other.test`], { stdio: 'ignore' });
  const der = execFileSync('openssl', ['pkey', '-in', key, '-pubout', '-outform', 'der']);
  const spki = execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der }).toString('base64');
  return { key: readFileSync(key), cert: readFileSync(cert), spki };
}

// An https site: static pages, /plan (what the pages need to know) and
// /report/NAME (what they found), waited for with report(NAME).
function site(tls, pages, plan) {
  const reports = new Map();
  const waiters = new Map();
  const server = https.createServer(tls, (req, res) => {
    const url = new URL(req.url, 'https://x');
    if (req.method === 'POST' && url.pathname.startsWith('/report/')) {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        const name = url.pathname.slice(8);
        const value = JSON.parse(body || 'null');
        if (!reports.has(name)) reports.set(name, []);
        reports.get(name).push(value);
        for (const w of waiters.get(name) ?? []) w();
        waiters.delete(name);
        res.writeHead(204).end();
      });
      return;
    }
    if (url.pathname === '/plan') {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' }).end(JSON.stringify(plan));
      return;
    }
    const page = pages[url.pathname];
    if (!page) return res.writeHead(404).end('not found');
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' }).end(readFileSync(page));
  });
  return {
    server,
    plan,
    reports,
    // The count-th report of that name (1 = first).
    report(name, count = 1, ms = 600000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const got = reports.get(name) ?? [];
          if (got.length >= count) return resolve(got[count - 1]);
          if (!waiters.has(name)) waiters.set(name, []);
          waiters.get(name).push(check);
        };
        const timer = setTimeout(() => reject(new Error(`no report "${name}" #${count} in ${ms} ms; have ${[...reports.keys()]}`)), ms);
        timer.unref();
        check();
      });
    },
    async listen() {
      server.listen(0, '127.0.0.1');
      await once(server, 'listening');
      return server.address().port;
    },
  };
}

// Children (descendants) of a process, from /proc.
function descendants(pid) {
  const parent = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parent.set(Number(d), ppid);
    } catch {}
  }
  const out = [];
  const walk = (p) => { for (const [c, pp] of parent) if (pp === p) { out.push(c); walk(c); } };
  walk(pid);
  return out;
}
// Chromium rewrites its command line into one string, so this is the whole text.
const cmdline = (pid) => { try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' '); } catch { return ''; } };

let fx; // the shared fixture

// Starts the program in a data folder of its own; its output is kept.
function launch({ dataHome, extraArgs = [], env = {}, headless = true, sites = true } = {}) {
  dataHome ??= mkdtempSync(path.join(scratch, 'data-'));
  const siteArgs = [
    '--browser-arg', `--host-resolver-rules=MAP ${homeHost}:443 127.0.0.1:${fx.homePort}, MAP other.test:443 127.0.0.1:${fx.otherPort}, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1`,
    '--browser-arg', `--ignore-certificate-errors-spki-list=${fx.tls.spki}`,
    // Both sites count as public, as the real home site is.
    '--browser-arg', `--ip-address-space-overrides=127.0.0.1:${fx.homePort}=public,127.0.0.1:${fx.otherPort}=public`,
    '--browser-arg', '--disable-popup-blocking'];
  const args = ['--dev', ...(headless ? ['--headless'] : []), ...(sites ? siteArgs : []), ...extraArgs];
  const [cmd, argv] = headless ? [zephlora, args] : ['xvfb-run', ['-a', zephlora, ...args]];
  const child = spawn(cmd, argv, {
    env: { ...process.env, LOCALAPPDATA: dataHome, HOME: dataHome, XDG_RUNTIME_DIR: dataHome,
      PATH: `${fx.bin}:${process.env.PATH}`, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  started.push(child);
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => {
    out.stdout += d;
    if (process.env.ZP_E2E_VERBOSE) process.stderr.write(d);
  });
  child.stderr.on('data', (d) => (out.stderr += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const log = () => { try { return readFileSync(path.join(dataHome, 'Zephlora', 'zephlora.log'), 'utf8'); } catch { return ''; } };
  return { child, out, exited, dataHome, log };
}

before(async () => {
  const dir = mkdtempSync(path.join(scratch, 'fx-'));
  const tls = makeCert(dir);
  // A real WebM: two-second key frames, so that a seek lands on one.
  const media = path.join(dir, 'media');
  execFileSync('mkdir', ['-p', media]);
  const webm = path.join(media, 'clip.webm');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=8:size=320x240:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=8', '-c:v', 'libvpx', '-b:v', '400k', '-g', '50',
    '-c:a', 'libvorbis', '-shortest', webm]);
  const ih = execFileSync(seedFile, [webm]).toString().match(/hash ([0-9a-f]{40})/)[1];

  // opentracker, then the seeder announcing to it.
  const tdir = mkdtempSync(path.join(scratch, 'tracker-'));
  // opentracker may read its whitelist as another user after its chroot.
  chmodSync(scratch, 0o755);
  chmodSync(tdir, 0o755);
  writeFileSync(path.join(tdir, 'whitelist'), ih + '\n', { mode: 0o644 });
  const tport = await freePort();
  const tracker = spawn('opentracker', ['-i', '127.0.0.1', '-p', String(tport), '-P', String(tport), '-d', tdir, '-w', 'whitelist'], { stdio: 'ignore' });
  started.push(tracker);
  await waitPort(tport, 10000);
  const announce = `http://127.0.0.1:${tport}/announce`;
  const seeder = spawn(seedFile, [webm, announce], { stdio: ['pipe', 'pipe', 'inherit'] });
  started.push(seeder);
  await new Promise((resolve, reject) => {
    createInterface({ input: seeder.stdout }).on('line', (l) => l.startsWith('port ') && resolve());
    seeder.on('exit', () => reject(new Error('seeder ended')));
  });

  // The download source: plain HTTP on loopback.
  const files = http.createServer((req, res) => {
    if (req.url !== '/clip.webm') return res.writeHead(404).end();
    const data = readFileSync(webm);
    res.writeHead(200, { 'Content-Type': 'video/webm', 'Content-Length': data.length }).end(data);
  });
  files.listen(0, '127.0.0.1');
  await once(files, 'listening');

  // A fake xdg-open that records what it was asked to open.
  const bin = path.join(dir, 'bin');
  execFileSync('mkdir', ['-p', bin]);
  const opened = path.join(dir, 'opened.txt');
  writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(path.join(bin, 'xdg-open'), 0o755);

  const home = site(tls, { '/': path.join(here, 'site/home.html'), '/frame': path.join(here, 'site/probe.html') },
    { ih, tracker: announce, download: `http://127.0.0.1:${files.address().port}/clip.webm`,
      otherFrame: 'https://other.test/frame', otherProbe: 'https://other.test/probe' });
  const other = site(tls, { '/probe': path.join(here, 'site/probe.html'), '/frame': path.join(here, 'site/probe.html') },
    { ih, next: `https://${homeHost}/?step=crash` });
  fx = { tls, ih, announce, home, other, files, bin, opened, webm };
  fx.homePort = await home.listen();
  fx.otherPort = await other.listen();
});

after(() => {
  for (const c of started.reverse()) { try { stop(c, 'SIGKILL'); } catch {} }
  fx?.home.server.close();
  fx?.other.server.close();
  fx?.files.close();
  rmSync(scratch, { recursive: true, force: true });
});

describe('the page contract in Chromium', () => {
  let app;
  let main;
  before(async () => {
    app = launch();
    const failure = fx.home.report('failure', 1, 3600000).then((f) => { throw new Error('page failed: ' + JSON.stringify(f)); });
    failure.catch(() => {});
    const base = await Promise.race([fx.home.report('base'), failure, app.exited.then((e) => {
      throw new Error(`zephlora ended ${JSON.stringify(e)}\n${app.out.stderr}\n${app.log()}`);
    })]);
    fx.home.plan.base = base.base;
    fx.other.plan.base = base.base;
    main = await Promise.race([fx.home.report('main'), failure]);
    fx.other.plan.dlUrl = main.dlUrl?.v;
  });
  after(() => {
    if (process.env.ZP_E2E_VERBOSE) console.log(app.out.stdout, app.out.stderr, app.log());
  });

  test('ZPDesktop is there with this build\'s constants, the raw binding is not', () => {
    assert.deepEqual(main.meta, {
      zp: 'object', platform: 'linux', version: '1.3.0', presence: false, hasSetPresence: false,
      rawBinding: 'undefined', invoke: 'function', stubs: ['function', 'function', 'function'],
    });
  });

  test('the home origin holds the loopback-network permission', () => {
    assert.equal(main.loopbackPermission, 'granted');
  });

  test('the streaming engine starts once, stops, and starts anew', () => {
    assert.match(main.start1.v, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/);
    assert.equal(main.start2.v, main.start1.v);
    assert.deepEqual(main.stop, { v: '' });
    assert.deepEqual(main.stopAgain, { v: '' });
    assert.deepEqual(main.startCase, { v: '' });
    assert.match(main.start3.v, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/);
    assert.notEqual(main.start3.v, main.start1.v);
  });

  test('arguments are decoded as the binding declares them', () => {
    assert.ok(main.numberForText.e, 'a number for a text rejects');
    assert.deepEqual(main.nullForText, { v: '' }, 'null reaches the callable as empty text');
    assert.deepEqual(main.dlOneArg, { e: 'function arguments mismatch' });
    assert.deepEqual(main.dlThreeArgs, { e: 'function arguments mismatch' });
    assert.deepEqual(main.tricky, { v: '' }, 'an unknown command resolves with empty text');
  });

  test('presence answers without a Discord application id', () => {
    assert.deepEqual(main.presenceClear, { v: true });
    assert.ok(main.presenceBad.e && main.presenceBad.e.length > 0, JSON.stringify(main.presenceBad));
    assert.deepEqual(main.presenceSet, { v: false });
  });

  test('download commands reject or answer as the manager says', (t) => {
    if (main.dlList.e === noDownloads) {
      // Every download command reports the missing manager the same way.
      for (const k of ['dlBogus', 'dlRemoveMissing', 'dlUrlMissing', 'dlOpenMissing', 'dlBadStart', 'dlNotJSON']) assert.deepEqual(main[k], { e: noDownloads }, k);
      t.todo('the download manager is not in this build');
      return;
    }
    assert.ok(Array.isArray(main.dlList.v));
    assert.deepEqual(main.dlBogus, { e: 'unknown command' });
    assert.deepEqual(main.dlRemoveMissing, { e: 'no such download' });
    assert.deepEqual(main.dlUrlMissing, { e: "this download isn't finished" });
    assert.deepEqual(main.dlOpenMissing, { e: "this download isn't finished" });
    assert.deepEqual(main.dlBadStart, { e: "this source can't be downloaded" });
    assert.deepEqual(main.dlNotJSON, { e: 'bad request' });
  });

  test('200 concurrent calls each settle their own promise', () => {
    assert.equal(main.burst.length, 200);
    main.burst.forEach((r, i) => {
      switch (i % 4) {
        case 0: assert.deepEqual(r, { v: main.start3.v }, `call ${i}`); break;
        case 1: assert.deepEqual(r, { v: true }, `call ${i}`); break;
        case 2: assert.deepEqual(r, { e: main.dlList.e === noDownloads ? noDownloads : 'unknown command' }, `call ${i}`); break;
        default: assert.ok(r.e && !('v' in r), `call ${i}: ${JSON.stringify(r)}`);
      }
    });
  });

  test('the streaming server\'s answers are readable from the home origin', () => {
    assert.equal(main.status.v?.status, 200, JSON.stringify(main.status));
    assert.equal(typeof JSON.parse(main.status.v.body), 'object');
    assert.deepEqual(main.badHash.v, { status: 400, body: 'bad info hash\n' });
  });

  test('a torrent streamed into <video> plays, and plays on after a seek to the middle', () => {
    const s = main.stream;
    assert.equal(s.error, undefined, JSON.stringify(s));
    assert.ok(s.canplay);
    assert.ok(Math.abs(s.duration - 8) < 0.5, `duration ${s.duration}`);
    assert.ok(s.advanced >= 0.5);
    assert.ok(s.seekedTo >= 3.5 && s.seekedTo <= 4.5, `seeked to ${s.seekedTo}`);
    assert.ok(s.afterSeek >= s.seekedTo + 0.5);
  });

  test('a download progresses to done and its file plays from the file server', (t) => {
    if (main.dlList.e === noDownloads) return t.todo('the download manager is not in this build');
    assert.ok(main.dlStart.v, JSON.stringify(main.dlStart));
    assert.equal(main.dlStates.at(-1), 'done', JSON.stringify(main.dlStates));
    assert.match(main.dlUrl.v, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/f\//);
    assert.equal(main.dlItem.size, readFileSync(fx.webm).length);
    assert.deepEqual(main.dlItem.meta, { from: 'e2e' });
    assert.equal(main.dlPlay.error, undefined, JSON.stringify(main.dlPlay));
    assert.deepEqual(main.dlFetch, { v: { status: 206, length: 100 } });
    assert.ok(main.dlPlay.canplay);
    assert.ok(main.dlPlay.advanced >= 0.5);
    assert.ok(main.dlPlay.afterSeek >= main.dlPlay.seekedTo + 0.5);
    // open and folder go through xdg-open with the file and its folder.
    assert.deepEqual(main.dlOpen, { v: '' });
    assert.deepEqual(main.dlFolder, { v: '' });
    const opened = readFileSync(fx.opened, 'utf8').trim().split('\n').filter((l) => l.startsWith('/'));
    assert.ok(opened.some((l) => l.endsWith('/clip.webm')), JSON.stringify(opened));
  });

  test('frames of either origin get no powers', async () => {
    for (const s of [fx.home, fx.other]) {
      const f = await s.report('frame');
      assert.equal(f.zp, 'undefined');
      assert.deepEqual(f.stubs, ['undefined', 'undefined', 'undefined']);
      assert.equal(f.rawBinding, 'undefined');
      assert.equal(f.rpc, 'undefined');
    }
  });

  test('new windows: other sites and mail go to the default program, the home host opens in place', async () => {
    const inplace = await fx.home.report('inplace');
    assert.equal(inplace.zp, 'object', 'the home page opened in the main window has ZPDesktop');
    // (File paths in the record come from dl.open and dl.folder.)
    const opened = readFileSync(fx.opened, 'utf8').trim().split('\n').filter((l) => !l.startsWith('/'));
    assert.deepEqual(opened, ['https://elsewhere.test/page?x=1', 'mailto:someone@example.org']);
  });

  test('a page of another origin in the window has no ZPDesktop and gets no loopback answers', async () => {
    const p = await fx.other.report('probe');
    assert.equal(p.zp, 'undefined');
    assert.deepEqual(p.stubs, ['undefined', 'undefined', 'undefined']);
    assert.equal(p.rawBinding, 'undefined');
    assert.notEqual(p.invoke, 'function');
    assert.ok(p.status.e, 'the streaming server\'s answer is withheld: ' + JSON.stringify(p.status));
    assert.notEqual(p.loopbackPermission, 'granted');
    if (fx.other.plan.dlUrl) assert.ok(p.file.e, 'the file server\'s answer is withheld: ' + JSON.stringify(p.file));
  });

  test('a crashed renderer is reloaded with ZPDesktop in place', async () => {
    const first = await fx.home.report('crash', 1);
    assert.deepEqual(first, { zp: 'object', platform: 'linux' });
    const renderers = descendants(app.child.pid).filter((p) => cmdline(p).includes('--type=renderer'));
    assert.ok(renderers.length > 0, 'no renderer found');
    for (const p of renderers) { try { process.kill(p, 'SIGKILL'); } catch {} }
    const second = await fx.home.report('crash', 2);
    assert.deepEqual(second, { zp: 'object', platform: 'linux' });
    assert.match(app.log(), /web engine process failed, kind 1/);
  });

  test('SIGTERM closes the window and runs the shutdown steps', async () => {
    stop(app.child);
    const end = await app.exited;
    assert.deepEqual(end, { code: 0, signal: null }, app.out.stderr);
    assert.match(app.log(), /closed normally\n$/);
  });
});

describe('the program around the window', () => {
  test('a second start hands over to the running instance and ends with 0', async () => {
    const first = launch({ extraArgs: ['--site', path.join(here, 'site/dev')] });
    await new Promise((resolve, reject) => {
      first.child.stdout.on('data', () => first.out.stdout.includes('page: ready') && resolve());
      first.exited.then((e) => reject(new Error('first ended ' + JSON.stringify(e) + first.out.stderr)));
    });
    const second = launch({ dataHome: first.dataHome });
    const end = await second.exited;
    assert.deepEqual(end, { code: 0, signal: null }, second.out.stderr);
    assert.equal(first.log().match(/web engine .* started/g).length, 1, 'the second start opened no browser');
    assert.equal(first.child.exitCode, null, 'the first instance runs on');
    stop(first.child);
    assert.deepEqual(await first.exited, { code: 0, signal: null });
  });

  test('the development site is served under the home origin', async () => {
    const app = launch({ extraArgs: ['--site', path.join(here, 'site/dev'), '--run-for', '20'] });
    await new Promise((resolve, reject) => {
      app.child.stdout.on('data', () => app.out.stdout.includes('page: ready') && resolve());
      app.exited.then((e) => reject(new Error('ended ' + JSON.stringify(e) + app.out.stderr)));
    });
    assert.match(app.out.stdout, new RegExp(`page: origin https://${homeHost.replace(/\./g, '\\.')} platform linux`));
    assert.match(app.out.stdout, /page: missing 404/);
    stop(app.child);
    assert.deepEqual(await app.exited, { code: 0, signal: null });
  });

  test('Chromium ending on its own ends the program with 1 and a log line', async () => {
    const app = launch({ extraArgs: ['--site', path.join(here, 'site/dev')] });
    await new Promise((resolve, reject) => {
      app.child.stdout.on('data', () => app.out.stdout.includes('page: ready') && resolve());
      app.exited.then((e) => reject(new Error('ended ' + JSON.stringify(e) + app.out.stderr)));
    });
    const browser = descendants(app.child.pid).find((p) => !cmdline(p).includes('--type=') && cmdline(p).includes('chromium'));
    assert.ok(browser, 'no browser process');
    process.kill(browser, 'SIGKILL');
    assert.deepEqual(await app.exited, { code: 1, signal: null });
    assert.match(app.log(), /web engine exited unexpectedly \(signal 9\)/);
    assert.doesNotMatch(app.log(), /closed normally/);
  });

  test('with a display the program opens an app window, and SIGTERM closes it', async () => {
    // The people's path: no --headless, an X display from xvfb-run.
    const app = launch({ extraArgs: ['--site', path.join(here, 'site/dev')], headless: false });
    await new Promise((resolve, reject) => {
      app.child.stdout.on('data', () => app.out.stdout.includes('page: ready') && resolve());
      app.exited.then((e) => reject(new Error('ended ' + JSON.stringify(e) + app.out.stderr)));
    });
    const program = descendants(app.child.pid).find((p) => cmdline(p).startsWith(zephlora + ' '));
    assert.ok(program, 'no zephlora under xvfb-run');
    process.kill(program, 'SIGTERM');
    assert.deepEqual(await app.exited, { code: 0, signal: null }, app.out.stderr);
    assert.match(app.log(), /closed normally\n$/);
  });

  // The app window starts at about:blank and then goes to the home page, so
  // Chromium may refuse the page's window.close() (two history entries); it
  // did here on every run once the machine was idle. Closing by the user
  // still needs a way to drive the window from the test.
  test('closing the app window ends the loop and runs the shutdown steps', { skip: 'window.close() is refused after the first navigation; needs a real close from the window manager' }, async () => {
    // Without the test sites' flags: with a certificate override Chromium
    // keeps the window open on window.close().
    const app = launch({ extraArgs: ['--site', path.join(here, 'site/close')], headless: false, sites: false });
    // Nothing else ends this run; a generous limit keeps a fault from hanging the suite.
    // (A program stopped so logs the signal, which fails the case below.)
    const limit = setTimeout(() => {
      const program = descendants(app.child.pid).find((p) => cmdline(p).startsWith(zephlora + ' '));
      if (program) process.kill(program, 'SIGTERM');
    }, 120000);
    const end = await app.exited;
    clearTimeout(limit);
    assert.deepEqual(end, { code: 0, signal: null }, app.out.stderr);
    assert.match(app.out.stdout, /page: closing/);
    assert.doesNotMatch(app.log(), /signal \d+: closing/);
    assert.match(app.log(), /closed normally\n$/);
  });

  test('without Chromium the program says so and ends with 3', async () => {
    // A PATH with no chromium on it (the fake xdg-open folder only).
    const app = launch({ env: { PATH: fx.bin } });
    assert.deepEqual(await app.exited, { code: 3, signal: null });
    assert.match(app.out.stderr, /Zephlora needs the Chromium web browser, which is not installed/);
  });
});
