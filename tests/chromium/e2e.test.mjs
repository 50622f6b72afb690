// The Linux program end to end, in headless Chromium: the real `zephlora`
// started with its development options against local https sites that count
// as public (so the local-network rules apply as they do for users), a real
// seeder found through opentracker, and a WebM made by ffmpeg.
//
// Paths come from CTest: ZP_ZEPHLORA (the program), ZP_SEED_FILE (the seeder).
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, closeSync, lstatSync, mkdtempSync, openSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { descendants } from '../support/proc.mjs';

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
  const requests = []; // every path asked for, in order
  const server = https.createServer(tls, (req, res) => {
    const url = new URL(req.url, 'https://x');
    requests.push(url.pathname);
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
    requests,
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

// Chromium rewrites its command line into one string, so this is the whole text.
const cmdline = (pid) => { try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' '); } catch { return ''; } };


const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls get() until it deep-equals want (or ms pass) and returns the last value.
async function until(get, want, ms = 10000) {
  const end = Date.now() + ms;
  let got;
  for (;;) {
    got = await get();
    try { assert.deepEqual(got, want); return got; } catch {}
    if (Date.now() > end) return got;
    await sleep(100);
  }
}

// A DevTools connection of the suite's own to the program's browser, over
// the loopback port that --remote-debugging-port=0 opens beside the
// program's pipe; attached to the window's page.
async function devtools(app) {
  const file = path.join(app.dataHome, 'Zephlora', 'chromium', 'DevToolsActivePort');
  let lines;
  for (let i = 0; i < 600 && !lines; i++) {
    try { lines = readFileSync(file, 'utf8').trim().split('\n'); } catch { await sleep(100); }
  }
  assert.ok(lines?.length === 2, 'no DevToolsActivePort');
  const ws = new WebSocket(`ws://127.0.0.1:${lines[0]}${lines[1]}`);
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error('no DevTools connection')); });
  let next = 0;
  const pending = new Map();
  ws.onmessage = (m) => {
    const d = JSON.parse(m.data);
    if (d.id && pending.has(d.id)) { pending.get(d.id)(d); pending.delete(d.id); }
  };
  ws.onclose = () => { for (const r of pending.values()) r({ error: { message: 'closed' } }); pending.clear(); };
  // An answer that never comes (a session whose target went away) fails
  // the call instead of hanging the suite.
  const call = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    if (ws.readyState !== WebSocket.OPEN) return reject(new Error(`${method}: DevTools closed`));
    const id = ++next;
    const timer = setTimeout(() => { pending.delete(id); reject(new Error(`${method}: no answer in 30 s`)); }, 30000);
    timer.unref();
    pending.set(id, (d) => { clearTimeout(timer); d.error ? reject(new Error(`${method}: ${d.error.message}`)) : resolve(d.result); });
    ws.send(JSON.stringify({ id, method, params, sessionId }));
  });
  const { targetInfos } = await call('Target.getTargets');
  const page = targetInfos.find((t) => t.type === 'page' && t.url.startsWith(`https://${homeHost}/`));
  assert.ok(page, 'no page of the home origin: ' + JSON.stringify(targetInfos));
  const { sessionId } = await call('Target.attachToTarget', { targetId: page.targetId, flatten: true });
  const { windowId } = await call('Browser.getWindowForTarget', { targetId: page.targetId });
  return {
    targetId: page.targetId,
    sessionId,
    call,
    // A script's value in the page (with a user gesture, as a click gives).
    async eval(expression) {
      const r = await call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true, userGesture: true }, sessionId);
      if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
      return r.result.value;
    },
    async windowState() { return (await call('Browser.getWindowBounds', { windowId })).bounds.windowState; },
    setWindowState(windowState) { return call('Browser.setWindowBounds', { windowId, bounds: { windowState } }); },
    // A key as the keyboard gives it to the page.
    async key(key, code, keyCode) {
      for (const type of ['rawKeyDown', 'keyUp']) await call('Input.dispatchKeyEvent', { type, key, code, windowsVirtualKeyCode: keyCode }, sessionId);
    },
    close() { ws.close(); },
  };
}

// The browser process under a program.
const browserOf = (program) => descendants(program).find((p) => !cmdline(p).includes('--type=') && cmdline(p).includes('chromium'));

// xdotool on the X display a program under xvfb-run has.
function xdotool(program) {
  const env = Object.fromEntries(readFileSync(`/proc/${program}/environ`, 'utf8').split('\0').filter(Boolean)
    .map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]).filter(([k]) => k === 'DISPLAY' || k === 'XAUTHORITY'));
  return (...args) => execFileSync('xdotool', args, { env: { ...process.env, ...env } }).toString().trim();
}

// Waits for the development site's "page: ready".
function ready(app) {
  return new Promise((resolve, reject) => {
    const check = () => app.out.stdout.includes('page: ready') && resolve();
    app.child.stdout.on('data', check);
    check();
    app.exited.then((e) => reject(new Error('ended ' + JSON.stringify(e) + app.out.stderr + app.log())));
  });
}

let fx; // the shared fixture

// Starts the program in a data folder of its own; its output is kept.
function launch({ dataHome, extraArgs = [], env = {}, headless = true, sites = true } = {}) {
  dataHome ??= mkdtempSync(path.join(scratch, 'data-'));
  const siteArgs = [
    '--browser-arg', `--host-resolver-rules=MAP ${homeHost}:443 127.0.0.1:${fx.homePort}, MAP ${homeHost}:80 127.0.0.1:${fx.plainHome.port}, MAP other.test:443 127.0.0.1:${fx.otherPort}, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1`,
    '--browser-arg', `--ignore-certificate-errors-spki-list=${fx.tls.spki}`,
    // The sites count as public, as the real home site is.
    '--browser-arg', `--ip-address-space-overrides=127.0.0.1:${fx.homePort}=public,127.0.0.1:${fx.otherPort}=public,127.0.0.1:${fx.plainHome.port}=public`];
  const args = ['--dev', ...(headless ? ['--headless'] : []), ...(sites ? siteArgs : []), ...extraArgs];
  const [cmd, argv] = headless ? [zephlora, args] : ['xvfb-run', ['-a', zephlora, ...args]];
  const child = spawn(cmd, argv, {
    // The suite may run as root, where Chromium has no sandbox.
    env: { ...process.env, LOCALAPPDATA: dataHome, HOME: dataHome, XDG_RUNTIME_DIR: dataHome,
      PATH: `${fx.bin}:${process.env.PATH}`, ZP_ALLOW_NO_SANDBOX: '1', ...env },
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
  // It listens before it has read its whitelist, and turns announces away until then.
  await promisify(execFile)('bash', [path.resolve(here, '../../scripts/tracker-ready.sh'), String(tport), ih]);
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
  const other = site(tls, { '/probe': path.join(here, 'site/probe.html'), '/frame': path.join(here, 'site/probe.html'),
    '/trap': path.join(here, 'site/trap.html') },
    { ih, next: `https://${homeHost}/?step=crash` });
  // The home host over plain http: what asks for it is recorded.
  const plainHome = { requests: [] };
  plainHome.server = http.createServer((req, res) => {
    plainHome.requests.push(req.url);
    res.writeHead(200, { 'Content-Type': 'text/html' }).end('<p>plain http</p>');
  });
  plainHome.server.listen(0, '127.0.0.1');
  await once(plainHome.server, 'listening');
  plainHome.port = plainHome.server.address().port;
  fx = { tls, ih, announce, home, other, files, bin, opened, webm, plainHome };
  fx.homePort = await home.listen();
  fx.otherPort = await other.listen();
});

after(() => {
  // A program stopped so leaves its browser behind: that goes first.
  const left = started.filter((c) => c.exitCode === null && c.signalCode === null).flatMap((c) => descendants(c.pid));
  for (const p of left) { try { process.kill(p, 'SIGKILL'); } catch {} }
  for (const c of started.reverse()) { try { stop(c, 'SIGKILL'); } catch {} }
  fx?.home.server.close();
  fx?.other.server.close();
  fx?.plainHome.server.close();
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

  test('the home page may read the clipboard; other permissions stay the browser\'s', () => {
    assert.equal(main.clipboardPermission, 'granted');
    assert.notEqual(main.notificationsPermission, 'granted');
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

  test('new windows opened without a user\'s gesture are dropped and logged, by the page and by a frame', async () => {
    await fx.home.report('nogesture');
    await fx.other.report('frame');
    await sleep(1000);
    // (File paths in the record come from dl.open and dl.folder.)
    const opened = readFileSync(fx.opened, 'utf8').trim().split('\n').filter((l) => l && !l.startsWith('/'));
    assert.deepEqual(opened, [], 'reached the default browser');
    // Their windows never loaded anything, in place or of their own.
    for (const p of ['/popup', '/framed-popup']) assert.ok(!fx.other.requests.includes(p), JSON.stringify(fx.other.requests));
    assert.ok(!fx.home.reports.has('inplace'), 'the main window was taken');
    // The blob: window is dropped too (logged below), but it has no document
    // request to hold: its own script may run for the moment before it is
    // closed, so whether it reported is not checked.
    const dropped = app.log().match(/new window without a user gesture dropped: .*/g) ?? [];
    for (const u of ['https://elsewhere.test/page?x=1', 'mailto:someone@example.org', 'https://other.test/popup',
      'https://other.test/framed-popup', 'https://zephlora.app/?step=inplace', 'blob:']) {
      assert.ok(dropped.some((l) => l.includes(u)), `${u} not logged: ${JSON.stringify(dropped)}`);
    }
  });

  test('a page of another origin in the window has no ZPDesktop and gets no loopback answers', async () => {
    const p = await fx.other.report('probe');
    assert.equal(p.zp, 'undefined');
    assert.deepEqual(p.stubs, ['undefined', 'undefined', 'undefined']);
    assert.equal(p.rawBinding, 'undefined');
    assert.notEqual(p.invoke, 'function');
    assert.ok(p.status.e, 'the streaming server\'s answer is withheld: ' + JSON.stringify(p.status));
    assert.notEqual(p.loopbackPermission, 'granted');
    assert.notEqual(p.clipboardPermission, 'granted');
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

  test('the data folder, the browser\'s profile in it and the downloads are the user\'s alone', () => {
    const open = [];
    const walk = (p) => {
      const st = lstatSync(p);
      if (st.isSymbolicLink()) return;
      if ((st.mode & 0o077) !== 0) open.push(`${p} ${(st.mode & 0o777).toString(8)}`);
      if (st.isDirectory()) for (const e of readdirSync(p)) walk(path.join(p, e));
    };
    const data = path.join(app.dataHome, 'Zephlora');
    walk(data);
    const downloads = path.join(app.dataHome, 'Videos', 'Zephlora');
    if (existsSync(downloads)) for (const e of readdirSync(downloads)) walk(path.join(downloads, e));
    assert.ok(existsSync(path.join(data, 'zephlora.log')) && existsSync(path.join(data, 'chromium')));
    assert.deepEqual(open.slice(0, 20), [], `${open.length} open to others`);
  });
});

// What a user's gesture may do, given through the suite's own DevTools
// connection (a click, as Runtime.evaluate with userGesture gives it), on the
// development site's windows page with a frame of another site beside it.
describe('new windows from the user\'s gestures, and replies after the page has gone', () => {
  let app;
  let dt;
  let frame; // the other site's frame: its own target, its own process
  const openedSince = (before) => readFileSync(fx.opened, 'utf8').split('\n').slice(before).filter((l) => l && !l.startsWith('/'));
  const openedNow = () => readFileSync(fx.opened, 'utf8').split('\n').length - 1;
  before(async () => {
    writeFileSync(fx.opened, '', { flag: 'a' });
    app = launch({ extraArgs: ['--site', path.join(here, 'site/windows'), '--browser-arg', '--remote-debugging-port=0'] });
    await ready(app);
    dt = await devtools(app);
    const { targetInfos } = await dt.call('Target.getTargets');
    const t = targetInfos.find((i) => i.type === 'iframe' && i.url === 'https://other.test/frame');
    assert.ok(t, 'no frame of the other site in a process of its own: ' + JSON.stringify(targetInfos));
    const { sessionId } = await dt.call('Target.attachToTarget', { targetId: t.targetId, flatten: true });
    frame = (expression, userGesture = true) => dt.call('Runtime.evaluate', { expression, userGesture, returnByValue: true, awaitPromise: true }, sessionId);
    frame.session = sessionId;
  });
  after(async () => {
    dt?.close();
    if (app && app.child.exitCode === null) {
      stop(app.child);
      assert.deepEqual(await app.exited, { code: 0, signal: null }, app.out.stderr);
    }
  });

  test('a gesture opens one window: another site or mail in the default program, never a second one', async () => {
    const before = openedNow();
    await dt.eval(`window.open('https://elsewhere.test/gesture?x=1'), true`);
    await dt.eval(`window.open('mailto:gesture@example.org'), true`);
    // Two in one gesture: the second has none left.
    await dt.eval(`window.open('https://other.test/first'), window.open('https://other.test/second'), true`);
    await frame(`window.open('/framed-gesture'), true`);
    await until(() => openedSince(before).length, 4);
    await sleep(1000);
    assert.deepEqual(openedSince(before), ['https://elsewhere.test/gesture?x=1', 'mailto:gesture@example.org',
      'https://other.test/first', 'https://other.test/framed-gesture']);
    for (const p of ['/first', '/second', '/framed-gesture']) assert.ok(!fx.other.requests.includes(p), JSON.stringify(fx.other.requests));
    assert.match(app.log(), /new window without a user gesture dropped: "https:\/\/other\.test\/second"/);
  });

  test('a gesture opens the home host over https in place, and a window of the browser\'s own', async () => {
    const before = openedNow();
    await dt.eval(`(() => { const b = new Blob(['<script>fetch("https://other.test/report/blobwindow", { method: "POST", mode: "no-cors", body: JSON.stringify({ opener: window.opener !== null }) }).then(() => window.close())</' + 'script>'], { type: 'text/html' }); window.open(URL.createObjectURL(b)); return true; })()`);
    assert.deepEqual(await fx.other.report('blobwindow'), { opener: true });
    app.out.stdout = '';
    // (The page that asks goes away with its answer.)
    await dt.eval(`window.open('https://${homeHost}/inplace.html'), true`).catch(() => {});
    await until(() => /page: inplace/.test(app.out.stdout), true);
    assert.match(app.out.stdout, /page: inplace object true/);
    assert.deepEqual(openedSince(before), []);
    // Back to the page with the frame.
    app.out.stdout = '';
    await dt.eval(`location.href = 'https://${homeHost}/', true`).catch(() => {});
    await until(() => /page: ready/.test(app.out.stdout), true);
    const { targetInfos } = await dt.call('Target.getTargets');
    const t = targetInfos.find((i) => i.type === 'iframe' && i.url === 'https://other.test/frame');
    const { sessionId } = await dt.call('Target.attachToTarget', { targetId: t.targetId, flatten: true });
    frame = (expression, userGesture = true) => dt.call('Runtime.evaluate', { expression, userGesture, returnByValue: true, awaitPromise: true }, sessionId);
    frame.session = sessionId;
  });

  test('the clipboard is read by the home page, never by a frame of another site', async () => {
    // A headless page has no focus of its own, which reading needs.
    await dt.call('Emulation.setFocusEmulationEnabled', { enabled: true }, dt.sessionId);
    const read = 'navigator.clipboard.readText().then(() => "read", (e) => e.name + ": " + e.message)';
    assert.equal(await dt.eval(read), 'read');
    // The frame, focused, is refused: the grant is the home page's alone.
    await dt.call('Emulation.setFocusEmulationEnabled', { enabled: true }, frame.session);
    const [focused, inFrame] = (await frame(`(async () => { window.focus(); await new Promise((r) => setTimeout(r, 200)); return [document.hasFocus(), await ${read}]; })()`)).result.value;
    assert.ok(focused, 'the frame has no focus, which would refuse it anyway');
    assert.match(inFrame, /^NotAllowedError: .*permissions policy/);
  });

  test('the home host over plain http never takes the main window, from the page or from a frame', async () => {
    const before = openedNow();
    const asked = fx.plainHome.requests.length;
    await dt.eval(`window.open('http://${homeHost}/from-page'), true`);
    await frame(`top.location.href = 'http://${homeHost}/from-frame', true`);
    await until(() => openedSince(before).length, 1);
    await sleep(1500);
    assert.deepEqual(openedSince(before), [`http://${homeHost}/from-page`], 'the page\'s goes to the default browser as any other site');
    assert.deepEqual(fx.plainHome.requests.slice(asked), [], 'the main window asked for the home host over http');
    assert.equal(await dt.eval('location.href'), `https://${homeHost}/`);
  });

  test('a reply never reaches the document that took the window after the call', async () => {
    // More calls than are answered before another site's page takes the
    // window; their answers carry the streaming server's secret address.
    await dt.call('Runtime.evaluate', { expression: `(() => { for (let i = 0; i < 3000; i++) window.zpP2P('start'); location.href = 'https://other.test/trap'; })()` }, dt.sessionId).catch(() => {});
    const trap = await fx.other.report('trap');
    assert.deepEqual(trap.caught.slice(0, 3), [], `${trap.caught.length} replies evaluated in the other site's page`);
    assert.match(app.log(), /a reply to a page that has gone was dropped/);
  });
});

describe('the program around the window', () => {
  test('a second start hands over to the running instance, which shows its window again, and ends with 0', async () => {
    const first = launch({ extraArgs: ['--site', path.join(here, 'site/dev'), '--browser-arg', '--remote-debugging-port=0'] });
    await ready(first);
    const dt = await devtools(first);
    await dt.setWindowState('minimized');
    assert.equal(await until(() => dt.windowState(), 'minimized'), 'minimized');
    const second = launch({ dataHome: first.dataHome });
    const end = await second.exited;
    assert.deepEqual(end, { code: 0, signal: null }, second.out.stderr);
    assert.equal(second.out.stdout, '', 'the second start showed no page');
    assert.equal(await until(() => dt.windowState(), 'normal'), 'normal', 'the running window is restored');
    assert.equal(await dt.eval('document.visibilityState'), 'visible');
    assert.equal(first.log().match(/web engine .* started/g).length, 1, 'the second start opened no browser');
    assert.equal(first.child.exitCode, null, 'the first instance runs on');
    dt.close();
    stop(first.child);
    assert.deepEqual(await first.exited, { code: 0, signal: null });
  });

  // The window's full-screen follows the page's element full-screen and F11
  // as the shell's policy has it; read back from the browser's window state
  // and the page's own document.fullscreenElement. Rows: [step, window state,
  // page element in full-screen] after the step.
  async function fullscreenSteps(app, keys, table, program = app.child.pid) {
    const dt = await devtools(app);
    // The page's own listener sees no F11 that the shell takes.
    await dt.eval(`window.seen = []; addEventListener('keydown', (e) => seen.push(e.key)); true`);
    const steps = {
      f11: () => keys.f11(dt),
      pageOn: () => dt.eval('document.documentElement.requestFullscreen().then(() => true)'),
      pageOff: () => dt.eval('document.exitFullscreen().then(() => true)'),
      // The browser takes its window out of full-screen by itself, as its own
      // F11 does while full-screen.
      browserLeaves: () => dt.setWindowState('normal'),
      // Made up by a script: not a key press.
      fakeF11: () => dt.eval(`dispatchEvent(new KeyboardEvent('keydown', { key: 'F11', code: 'F11', keyCode: 122, bubbles: true }))`),
      other: () => keys.other(dt),
      holdEsc: () => keys.holdEsc(dt),
    };
    const state = async () => [await dt.windowState(), await dt.eval('!!document.fullscreenElement')];
    for (const [i, [step, win, page]] of table.entries()) {
      await steps[step]();
      let got = await until(state, [win, page]);
      // A state that should hold must still hold a moment later.
      await sleep(300);
      if (JSON.stringify(got) === JSON.stringify([win, page])) got = await state();
      assert.deepEqual(got, [win, page], `step ${i}: ${step}`);
    }
    const seen = await dt.eval('seen');
    dt.close();
    process.kill(program, 'SIGTERM');
    assert.deepEqual(await app.exited, { code: 0, signal: null }, app.out.stderr);
    return seen;
  }

  // The policy's table, from a window out of full-screen.
  const policyTable = [
    ['f11', 'fullscreen', false],
    ['f11', 'normal', false],
    ['pageOn', 'fullscreen', true],
    ['f11', 'fullscreen', true], // the key joins the page: stays
    ['f11', 'normal', false], // ends both: the page is taken out too
    ['f11', 'fullscreen', false],
    ['pageOn', 'fullscreen', true],
    ['pageOff', 'fullscreen', false], // the key still holds it
    ['f11', 'normal', false],
    ['pageOn', 'fullscreen', true],
    ['pageOff', 'normal', false],
  ];

  test('page full-screen and F11 drive the window as the policy says', async () => {
    const app = launch({ extraArgs: ['--site', path.join(here, 'site/dev'), '--browser-arg', '--remote-debugging-port=0'] });
    await ready(app);
    const seen = await fullscreenSteps(app, {
      f11: (dt) => dt.key('F11', 'F11', 122),
      other: (dt) => dt.key('a', 'KeyA', 65),
    }, [
      ...policyTable,
      ['f11', 'fullscreen', false],
      ['browserLeaves', 'normal', false],
      ['pageOn', 'fullscreen', true],
      ['pageOff', 'normal', false], // the key no longer holds it
      ['fakeF11', 'normal', false],
      ['other', 'normal', false],
    ]);
    assert.deepEqual(seen, ['F11', 'a'], 'only the made-up F11 and other keys reach the page');
  });

  test('the same with real keys in the app window (X display)', async () => {
    const app = launch({ extraArgs: ['--site', path.join(here, 'site/dev'), '--browser-arg', '--remote-debugging-port=0'], headless: false });
    await ready(app);
    const program = descendants(app.child.pid).find((p) => cmdline(p).startsWith(zephlora + ' '));
    const x = xdotool(program);
    const win = x('search', '--sync', '--onlyvisible', '--pid', String(browserOf(program))).split('\n')[0];
    // Keys go where a click put the focus: into the page.
    const focus = () => { x('windowfocus', '--sync', win); x('mousemove', '--window', win, '200', '200'); x('click', '1'); };
    const press = (key) => { focus(); x('key', key); };
    const seen = await fullscreenSteps(app, {
      f11: () => press('F11'),
      other: () => press('a'),
      // Chromium's own way out of full-screen: Esc held down.
      holdEsc: async () => { focus(); x('keydown', 'Escape'); await sleep(2500); x('keyup', 'Escape'); },
    }, [
      ...policyTable,
      ['f11', 'fullscreen', false],
      ['holdEsc', 'normal', false],
      ['pageOn', 'fullscreen', true],
      ['pageOff', 'normal', false], // the key no longer holds it
      ['other', 'normal', false],
    ], program);
    assert.deepEqual(seen.filter((k) => k !== 'Escape'), ['a'], 'the page sees no F11');
  });

  test('with its data folder removed while it runs, the program answers the page and ends cleanly', async () => {
    const app = launch({ extraArgs: ['--site', path.join(here, 'site/dev'), '--browser-arg', '--remote-debugging-port=0'] });
    await ready(app);
    const dt = await devtools(app);
    const folder = path.join(app.dataHome, 'Zephlora');
    // The log stays open in the program; the suite holds it too, to read what
    // is written after its name is gone.
    const logFd = readdirSync(`/proc/${app.child.pid}/fd`).map((fd) => `/proc/${app.child.pid}/fd/${fd}`)
      .find((f) => { try { return readlinkSync(f) === path.join(folder, 'zephlora.log'); } catch { return false; } });
    assert.ok(logFd, 'the log is not open');
    const held = openSync(logFd, 'r');
    try {
      rmSync(folder, { recursive: true, force: true });
      assert.ok(!existsSync(folder));
      const answers = await dt.eval(`(async () => {
        const settle = (p) => Promise.race([Promise.resolve(p).then((v) => ({ v }), (e) => ({ e: String(e) })),
          new Promise((r) => setTimeout(() => r({ timeout: true }), 60000))]);
        const D = window.ZPDesktop;
        return {
          start: await settle(D.p2p.start()), stop: await settle(D.p2p.stop()),
          list: await settle(D.dl.list()),
          download: await settle(D.dl.start({ url: ${JSON.stringify(`http://127.0.0.1:${fx.files.address().port}/clip.webm`)}, file: 'clip.webm' })),
          presence: await settle(window.zpPresence('')),
        };
      })()`);
      for (const [k, a] of Object.entries(answers)) assert.ok(!a.timeout && ('v' in a || a.e), `${k}: ${JSON.stringify(a)}`);
      assert.match(answers.start.v ?? '', /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/, JSON.stringify(answers.start));
      assert.deepEqual(answers.presence, { v: true });
      assert.equal(await dt.eval('1 + 1'), 2, 'the page still runs');
      dt.close();
      stop(app.child);
      const end = await app.exited;
      assert.deepEqual(end, { code: 0, signal: null }, app.out.stderr);
      assert.equal(app.out.stderr, '', 'nothing on standard error');
      const after = readFileSync(held, 'utf8');
      assert.match(after, /p2p: engine on /);
      assert.match(after, /closed normally\n$/);
    } finally {
      closeSync(held);
    }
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
    // An app window is titled by its page alone; an ordinary browser window
    // (tabs, address bar) adds the browser's name.
    const x = xdotool(program);
    const win = x('search', '--sync', '--onlyvisible', '--pid', String(browserOf(program))).split('\n')[0];
    assert.equal(await until(() => x('getwindowname', win), 'dev site'), 'dev site');
    process.kill(program, 'SIGTERM');
    assert.deepEqual(await app.exited, { code: 0, signal: null }, app.out.stderr);
    assert.match(app.log(), /closed normally\n$/);
  });

  // The window closed as a user closes it: in headless Chromium the page's
  // target closes as its tab would; in an app window on an X display, Ctrl+W
  // is pressed on the focused window. The program sees only the window go.
  const closes = [
    { how: 'its page target closed (headless)', headless: true,
      async close(app) {
        const dt = await devtools(app);
        await dt.call('Target.closeTarget', { targetId: dt.targetId }).catch(() => {});
        dt.close();
      } },
    { how: 'Ctrl+W pressed in the app window (X display)', headless: false,
      async close(app, program) {
        const x = xdotool(program);
        const win = x('search', '--sync', '--onlyvisible', '--pid', String(browserOf(program))).split('\n')[0];
        x('windowfocus', '--sync', win);
        x('key', '--clearmodifiers', 'ctrl+w');
      } },
  ];
  for (const c of closes) {
    test(`closing the window ends the loop and runs the shutdown steps: ${c.how}`, async () => {
      const app = launch({ extraArgs: ['--site', path.join(here, 'site/dev'), '--browser-arg', '--remote-debugging-port=0'], headless: c.headless });
      await ready(app);
      const program = c.headless ? app.child.pid : descendants(app.child.pid).find((p) => cmdline(p).startsWith(zephlora + ' '));
      assert.ok(program, 'no zephlora');
      // Nothing else ends this run; a generous limit keeps a fault from hanging
      // the suite (a program stopped so logs the signal, which fails below).
      const limit = setTimeout(() => { try { process.kill(program, 'SIGTERM'); } catch {} }, 60000);
      const browser = browserOf(program);
      assert.ok(browser, 'no browser process');
      await c.close(app, program);
      const end = await app.exited;
      clearTimeout(limit);
      assert.deepEqual(end, { code: 0, signal: null }, app.out.stderr);
      const log = app.log();
      assert.doesNotMatch(log, /signal \d+: closing/);
      assert.doesNotMatch(log, /web engine exited unexpectedly/);
      assert.match(log, /closed normally\n$/);
      assert.ok(!existsSync(`/proc/${browser}`), 'the browser went with the window');
    });
  }

  test('as root, the program starts no Chromium without its sandbox unless told to', async (t) => {
    if (process.getuid() !== 0) return t.skip('the suite does not run as root');
    const app = launch({ extraArgs: ['--site', path.join(here, 'site/dev')], env: { ZP_ALLOW_NO_SANDBOX: '' } });
    const end = await Promise.race([app.exited, sleep(60000).then(() => 'still running')]);
    if (end === 'still running') stop(app.child);
    assert.deepEqual(end, { code: 3, signal: null });
    assert.match(app.out.stderr, /Zephlora will not run as root/);
    assert.match(app.out.stderr, /set ZP_ALLOW_NO_SANDBOX=1/);
    assert.ok(!existsSync(path.join(app.dataHome, 'Zephlora', 'chromium.log')), 'Chromium was started');
    assert.match(app.log(), /running as root: refused to start Chromium without its sandbox/);
  });

  test('without Chromium the program says so and ends with 3', async () => {
    // A PATH with no chromium on it (the fake xdg-open folder only).
    const app = launch({ env: { PATH: fx.bin } });
    assert.deepEqual(await app.exited, { code: 3, signal: null });
    assert.match(app.out.stderr, /Zephlora needs the Chromium web browser, which is not installed/);
  });
});
