// The playback benchmark's page on the home origin: asks the bench's control
// server which client to play, plays it in one <video> and reports what the
// element's events showed. Every time is in seconds from the start call.
'use strict';

const say = (s) => console.log('[bench] ' + s);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const cfg = await (await fetch('/config.json', { cache: 'no-store' })).json();
  const ctl = cfg.control;
  const job = await (await fetch(`${ctl}/job`, { cache: 'no-store' })).json();
  const v = document.getElementById('v');
  v.muted = true;
  v.preload = 'auto';
  const t0 = performance.now();
  const now = () => (performance.now() - t0) / 1000;
  const events = [];
  const waiters = [];
  const note = (name) => {
    const t = now();
    events.push([name, +t.toFixed(3), +v.currentTime.toFixed(3)]);
    for (const w of waiters.splice(0)) w(name, t);
  };
  for (const e of ['loadedmetadata', 'loadeddata', 'canplay', 'playing', 'waiting', 'seeking', 'seeked', 'stalled', 'ended']) {
    v.addEventListener(e, () => note(e));
  }
  v.addEventListener('error', () => {
    note('error');
    events[events.length - 1].push(v.error ? `${v.error.code}: ${v.error.message}` : '');
  });
  // Resolves with the time of the first event that pred accepts, or null after ms.
  const next = (pred, ms) => new Promise((resolve) => {
    const timer = setTimeout(() => { const i = waiters.indexOf(w); if (i >= 0) waiters.splice(i, 1); resolve(null); }, ms);
    const w = (name, t) => { if (pred(name)) { clearTimeout(timer); resolve(t); } else waiters.push(w); };
    waiters.push(w);
  });

  let src;
  if (job.client === 'zephlora') {
    const base = await window.ZPDesktop.p2p.start();
    src = `${base}/stream?ih=${job.ih}&tr=${encodeURIComponent(job.tracker)}`;
  } else {
    const r = await (await fetch(`${ctl}/start?id=${job.id}`, { cache: 'no-store' })).json();
    if (!r.url) throw new Error('no stream from ' + job.client + ': ' + JSON.stringify(r));
    src = r.url;
  }
  const tSrc = now();
  // Buffered-ahead seconds at the play position, once a second.
  const samples = [];
  const sample = () => {
    let ahead = 0;
    const b = v.buffered;
    for (let i = 0; i < b.length; i++) {
      if (b.start(i) <= v.currentTime + 0.01 && v.currentTime <= b.end(i)) ahead = b.end(i) - v.currentTime;
    }
    samples.push([+now().toFixed(2), +v.currentTime.toFixed(2), +ahead.toFixed(2)]);
  };
  const ticker = setInterval(sample, 1000);
  const firstPlaying = next((n) => n === 'playing' || n === 'error', job.startLimit * 1000);
  v.src = src;
  v.play().catch((e) => say('play(): ' + e));
  const tPlaying = await firstPlaying;
  const meta = events.find((e) => e[0] === 'loadedmetadata');
  const result = { id: job.id, client: job.client, src: tSrc, metadata: meta ? meta[1] : null, playing: tPlaying, error: v.error ? v.error.message || String(v.error.code) : null };
  if (tPlaying !== null && !v.error) {
    // Played stretch: every waiting/playing pair is a stall.
    const playEnd = tPlaying + job.playSeconds;
    await sleep(job.playSeconds * 1000);
    const stalls = [];
    let open = null;
    for (const [name, t] of events) {
      if (t <= tPlaying || t > playEnd) continue;
      if (name === 'waiting' && open === null) open = t;
      if (name === 'playing' && open !== null) { stalls.push(+(t - open).toFixed(3)); open = null; }
    }
    if (open !== null) {
      // A stall still going on at the end lasts until playback resumes (bounded).
      const back = v.paused || v.readyState < 3 ? await next((n) => n === 'playing', 30000) : now();
      stalls.push(+((back ?? now()) - open).toFixed(3));
    }
    result.played = +(v.currentTime).toFixed(2);
    result.stalls = stalls;
    // Seeks: from setting currentTime to the next frame shown while playing.
    result.seeks = [];
    for (const pos of job.seeks) {
      if (v.error) break;
      const ts = now();
      const seeked = next((n) => n === 'seeked', job.seekLimit * 1000);
      let waited = false;
      const wait = next((n) => { if (n === 'waiting') waited = true; return false; }, job.seekLimit * 1000);
      wait.catch(() => {});
      v.currentTime = pos;
      let tEnd = await seeked;
      if (tEnd !== null && (waited || v.readyState < 3)) tEnd = await next((n) => n === 'playing', job.seekLimit * 1000);
      result.seeks.push({ to: pos, seconds: tEnd === null ? null : +(tEnd - ts).toFixed(3) });
      await sleep(job.afterSeek * 1000);
    }
  }
  clearInterval(ticker);
  sample();
  if (v.error) result.error = `${v.error.code}: ${v.error.message}`;
  result.samples = samples;
  result.events = events;
  await fetch(`${ctl}/result?id=${job.id}`, { method: 'POST', body: JSON.stringify(result) });
  say('done ' + job.id);
}

main().catch(async (e) => {
  say('failed: ' + e);
  try {
    const cfg = await (await fetch('/config.json', { cache: 'no-store' })).json();
    await fetch(`${cfg.control}/result?failed=1`, { method: 'POST', body: JSON.stringify({ failed: String(e) }) });
  } catch {}
});
