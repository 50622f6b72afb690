// The playback benchmark's rounds: per piece size a loopback swarm (opentracker,
// fast and slow seeders with churn, one peer with corrupt data), and per round
// and client a fresh `zephlora --dev --headless` whose home page (page.js)
// plays the video and reports. Run by bench/playback_bench.sh with one
// argument, a JSON file of settings; writes the results as JSON.
// Every process it starts is stopped by its id.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { cpSync, createWriteStream, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';
import { descendants } from '../../tests/support/proc.mjs';

const cfg = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const work = cfg.work;
const started = new Set();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (s) => process.stderr.write(`playback-bench: ${s}\n`);
const t00 = Date.now();
const clock = () => ((Date.now() - t00) / 1000).toFixed(1);

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    s.on('error', reject);
  });
}
const listening = (port) => new Promise((resolve) => {
  const s = net.connect(port, '127.0.0.1');
  s.on('connect', () => { s.destroy(); resolve(true); });
  s.on('error', () => resolve(false));
});
async function awaitPort(port, ms) {
  for (const end = Date.now() + ms; Date.now() < end;) {
    if (await listening(port)) return true;
    await sleep(25);
  }
  return false;
}

let stopping = false;
function start(name, cmd, args, opts = {}) {
  if (stopping) throw new Error('the bench is stopping');
  const logFile = path.join(work, 'logs', `${name}.log`);
  const out = createWriteStream(logFile);
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], ...opts });
  child.stdout.pipe(out);
  child.stderr.pipe(out);
  child.name = name;
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => { started.delete(child); resolve({ code, signal }); }));
  started.add(child);
  return child;
}
const alive = (c) => c.exitCode === null && c.signalCode === null;


async function stop(child, ms = 5000) {
  if (!child || !alive(child)) return;
  const kids = descendants(child.pid);
  child.kill('SIGTERM');
  const t = setTimeout(() => { if (alive(child)) child.kill('SIGKILL'); }, ms);
  await child.exited;
  clearTimeout(t);
  for (const p of kids) { try { process.kill(p, 'SIGKILL'); } catch {} }
}

// CPU seconds (user + system) and peak resident memory (KiB) of a process.
const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString());
function usage(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const cpu = (Number(f[11]) + Number(f[12])) / ticks;
    const hwm = Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmHWM:\s+(\d+)/)[1]);
    return { cpu, hwm };
  } catch { return null; }
}

// --- the swarm -----------------------------------------------------------

let announce;
async function startTracker() {
  const dir = path.join(work, 'tracker');
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'whitelist'), cfg.swarms.map((s) => s.hash).join('\n') + '\n');
  const port = await freePort();
  start('opentracker', 'opentracker', ['-i', '127.0.0.1', '-p', String(port), '-P', String(port), '-d', dir, '-w', 'whitelist']);
  execFileSync('bash', [cfg.trackerReady, String(port), cfg.swarms[0].hash]);
  announce = `http://127.0.0.1:${port}/announce`;
}

async function helperSeeder(name, dir, limit) {
  const c = start(name, cfg.helper, ['seed', dir, announce, `limit=${limit}`, 'trust']);
  const lines = createInterface({ input: c.stdout });
  const port = await new Promise((resolve, reject) => {
    lines.on('line', (l) => l.startsWith('port ') && resolve(Number(l.slice(5))));
    c.exited.then(() => reject(new Error(`${name} ended`)));
  });
  return { child: c, port };
}
async function ariaSeeder(name, dir, limit) {
  const port = await freePort();
  const c = start(name, 'aria2c', ['--seed-ratio=0.0', '--bt-seed-unverified=true', '--check-integrity=false',
    '--enable-dht=false', '--enable-dht6=false', '--bt-enable-lpd=false', '--enable-peer-exchange=false',
    `--max-overall-upload-limit=${limit}`, `--listen-port=${port}`, '--interface=127.0.0.1',
    `--bt-tracker=${announce}`, `--dir=${dir}`, '--console-log-level=warn', '--summary-interval=0',
    '--auto-save-interval=0', '--allow-overwrite=false', path.join(dir, 'bench.torrent')]);
  await awaitPort(port, 20000);
  return { child: c, port };
}
async function transmissionSeeder(name, dir, limit) {
  const port = await freePort();
  const conf = path.join(work, 'transmission', name);
  mkdirSync(conf, { recursive: true });
  // No DHT, local discovery, PEX, uTP or port mapping: the tracker is the only way in.
  writeFileSync(path.join(conf, 'settings.json'), JSON.stringify({
    'dht-enabled': false, 'lpd-enabled': false, 'pex-enabled': false, 'utp-enabled': false,
    'port-forwarding-enabled': false, 'bind-address-ipv4': '127.0.0.1', 'bind-address-ipv6': '::1',
    'peer-port': port, 'ratio-limit-enabled': false, 'idle-seeding-limit-enabled': false,
    'speed-limit-up': Math.round(limit / 1000), 'speed-limit-up-enabled': true, 'message-level': 1,
  }));
  const c = start(name, 'transmission-cli', ['-g', conf, '-w', dir, '-p', String(port), '-u', String(Math.round(limit / 1000)), '-M',
    path.join(dir, 'bench.torrent')]);
  await awaitPort(port, 20000);
  return { child: c, port };
}
const kinds = { helper: helperSeeder, aria2c: ariaSeeder, transmission: transmissionSeeder };

// Per piece size: two fast seeders, six slow ones out of a pool of eight
// (every churn period the longest-running leaves and the longest-gone joins),
// one that sends corrupt data.
async function startSwarm(sw) {
  const tag = `${sw.piece}mib`;
  const s = { fast: [], slow: [], standby: [], corrupt: null, churns: [], timer: null };
  s.fast.push(await helperSeeder(`${tag}-fast-helper`, sw.dir, cfg.fastLimit));
  s.fast.push(await ariaSeeder(`${tag}-fast-aria2c`, sw.dir, cfg.fastLimit));
  const pool = ['helper', 'aria2c', 'transmission', 'helper', 'aria2c', 'transmission', 'aria2c', 'helper'];
  let n = 0;
  const startSlow = async (kind) => {
    const name = `${tag}-slow-${kind}-${++n}`;
    const seeder = await kinds[kind](name, sw.dir, cfg.slowLimit);
    return { kind, name, ...seeder };
  };
  for (const kind of pool.slice(0, 6)) s.slow.push(await startSlow(kind));
  s.standby = pool.slice(6);
  s.corrupt = await ariaSeeder(`${tag}-corrupt-aria2c`, sw.corruptDir, cfg.corruptLimit);
  let busy = false;
  s.timer = setInterval(async () => {
    if (busy || s.stopped) return;
    busy = true;
    try {
      const leaving = s.slow.shift();
      await stop(leaving.child);
      s.standby.push(leaving.kind);
      const joining = await startSlow(s.standby.shift());
      if (s.stopped) await stop(joining.child); else s.slow.push(joining);
      s.churns.push({ at: clock(), left: leaving.name, joined: joining.name });
    } catch (e) { log(`churn: ${e.message}`); } finally { busy = false; }
  }, cfg.churnSeconds * 1000);
  return s;
}
async function stopSwarm(s) {
  s.stopped = true;
  clearInterval(s.timer);
  for (const x of [...s.fast, ...s.slow, s.corrupt]) await stop(x.child);
}

// --- one run: a fresh program whose page plays one client ----------------

let current = null; // { job, resolve, client child, url }
const control = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  // The page is on the home origin; these answers are read cross-origin.
  const headers = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Private-Network': 'true', 'Cache-Control': 'no-store', 'Content-Type': 'application/json' };
  const answer = (code, obj) => res.writeHead(code, headers).end(JSON.stringify(obj));
  if (req.method === 'OPTIONS') return res.writeHead(204, headers).end();
  if (!current) return answer(404, { error: 'no run' });
  if (url.pathname === '/job') return answer(200, current.job);
  if (url.pathname === '/start') {
    try { answer(200, { url: await current.startClient() }); } catch (e) { answer(500, { error: e.message }); }
    return;
  }
  if (url.pathname === '/result' && req.method === 'POST') {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => { answer(200, {}); current.resolve(JSON.parse(body)); });
    return;
  }
  answer(404, { error: 'no such path' });
});

async function peerClient(job, sw, peers) {
  const port = await freePort();
  const dir = path.join(work, 'clients', job.id);
  mkdirSync(dir, { recursive: true });
  const magnet = `magnet:?xt=urn:btih:${sw.hash}&tr=${encodeURIComponent(announce)}`;
  let c, url;
  if (job.client === 'peerflix') {
    // torrent-stream loses the peers it got through the tracker once it has
    // the metadata and never asks again (as in stream_bench.sh): it is also
    // handed the swarm's peers of the moment.
    const pe = peers.flatMap((p) => ['-e', `127.0.0.1:${p}`]);
    c = start(job.id, process.execPath, [cfg.peerflix, magnet, ...pe, '--no-dht', '-q', '-p', String(port), '-h', '127.0.0.1', '-f', dir]);
    url = `http://127.0.0.1:${port}/`;
  } else {
    // webtorrent-cli has no switch for DHT or local discovery: a module hook
    // gives it a WebTorrent with both off.
    const hook = `import{register}from"node:module";register(${JSON.stringify(pathToFileURL(cfg.webtorrentHooks).href)})`;
    // Its announce before the metadata says left=NaN, which opentracker turns
    // away (400), and with the .torrent file its announce is never answered:
    // the magnet also names the swarm's peers of the moment (x.pe).
    const pe = peers.map((p) => `&x.pe=127.0.0.1:${p}`).join('');
    c = start(job.id, process.execPath, ['--import', `data:text/javascript,${encodeURIComponent(hook)}`, cfg.webtorrent, 'download',
      magnet + pe, '--port', String(port),
      '-o', dir, '-q', '--keep-seeding'], { env: { ...process.env, ZP_WEBTORRENT_LIB: cfg.webtorrentLib } });
    url = `http://127.0.0.1:${port}/0/${encodeURIComponent(sw.name)}`;
  }
  // peerflix listens once it has the metadata.
  if (!(await awaitPort(port, cfg.startLimit * 1000))) throw new Error(`${job.client} did not listen`);
  return { child: c, url };
}

async function run(job, sw, site, swarm) {
  const data = path.join(work, 'runs', job.id);
  mkdirSync(data, { recursive: true });
  let client = null;
  const result = new Promise((resolve) => {
    current = {
      job, resolve,
      startClient: async () => {
        const peers = [...swarm.fast, ...swarm.slow, swarm.corrupt].map((x) => x.port);
        client = await peerClient(job, sw, peers);
        return client.url;
      },
    };
  });
  const zp = start(`${job.id}-zephlora`, cfg.zephlora, ['--dev', '--headless', '--site', site,
    '--browser-arg', '--autoplay-policy=no-user-gesture-required'], {
    env: { ...process.env, LOCALAPPDATA: data, HOME: data, XDG_RUNTIME_DIR: data, ZP_ALLOW_NO_SANDBOX: '1' },
  });
  const limit = cfg.startLimit + cfg.playSeconds + cfg.seeks.length * (cfg.seekLimit * 2 + cfg.afterSeek) + 90;
  const timeout = sleep(limit * 1000).then(() => ({ failed: `no result in ${limit} s` }));
  const ended = zp.exited.then((e) => sleep(2000).then(() => ({ failed: `zephlora ended ${JSON.stringify(e)}` })));
  const r = await Promise.race([result, timeout, ended]);
  // The engine lives in the program's process, a peer client in its own.
  const who = job.client === 'zephlora' ? zp : client?.child;
  const use = who ? usage(who.pid) : null;
  current = null;
  await stop(client?.child);
  await stop(zp, 10000);
  const { seeks: seekTo, ...rest } = job;
  return { ...rest, seekTo, ...r, cpu: use?.cpu ?? null, hwmKiB: use?.hwm ?? null, piece: sw.piece };
}

// --- the rounds ------------------------------------------------------------

const cleanup = async () => {
  stopping = true;
  // A seeder the churn was starting meanwhile joins the set late.
  for (let i = 0; i < 5 && started.size; i++) {
    for (const c of [...started]) await stop(c, 2000);
    await sleep(200);
  }
};
process.on('SIGINT', () => cleanup().then(() => process.exit(130)));
process.on('SIGTERM', () => cleanup().then(() => process.exit(143)));

try {
  mkdirSync(path.join(work, 'logs'), { recursive: true });
  control.listen(0, '127.0.0.1');
  await once(control, 'listening');
  const site = path.join(work, 'site');
  cpSync(cfg.site, site, { recursive: true });
  writeFileSync(path.join(site, 'config.json'), JSON.stringify({ control: `http://127.0.0.1:${control.address().port}` }));
  await startTracker();
  const results = [];
  const swarms = [];
  for (const sw of cfg.swarms) {
    log(`${clock()} s: ${sw.piece} MiB pieces: starting the swarm`);
    const s = await startSwarm(sw);
    await sleep(3000); // the seeders' first announces
    for (let round = 1; round <= cfg.rounds; round++) {
      // The order of clients turns with each round.
      const order = cfg.clients.map((_, i) => cfg.clients[(i + round - 1) % cfg.clients.length]);
      for (const client of order) {
        const job = { id: `p${sw.piece}-r${round}-${client}`, client, round, ih: sw.hash, tracker: announce,
          playSeconds: cfg.playSeconds, seeks: cfg.seeks, afterSeek: cfg.afterSeek, seekLimit: cfg.seekLimit, startLimit: cfg.startLimit,
          load: readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ') };
        log(`${clock()} s: ${job.id}`);
        const r = await run(job, sw, site, s);
        r.loadAfter = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
        log(`${clock()} s: ${job.id}: ${r.failed ? 'FAILED ' + r.failed : `playing ${r.playing} s, metadata ${r.metadata} s, stalls ${JSON.stringify(r.stalls)}, seeks ${JSON.stringify((r.seeks ?? []).map((x) => x.seconds))}, cpu ${r.cpu} s, peak ${r.hwmKiB} KiB`}`);
        results.push(r);
        writeFileSync(cfg.out, JSON.stringify({ results, swarms }, null, 1));
      }
    }
    await stopSwarm(s);
    swarms.push({ piece: sw.piece, churns: s.churns });
    writeFileSync(cfg.out, JSON.stringify({ results, swarms }, null, 1));
  }
} finally {
  control.close();
  await cleanup();
}
// Timers of runs that ended early would keep node waiting.
process.exit(0);
