// 10,000 calls of a bound function through the headless host, the page side
// run in V8 with the real stub and reply scripts:
//   - round trip: one call at a time, from the page's call to its promise
//     settling (post, host, reply script evaluated); median and 99th percentile;
//   - burst: all calls posted at once, as fast as the page can post them,
//     then every reply evaluated as it comes; calls per second.
// Every promise must settle exactly once with its own value.
//   node bench/rpc_bench.mjs [calls]   (ZP_HEADLESS: the host; default build/linux)
import { Host, newDocument } from '../tests/js/host.mjs';

const calls = Number(process.argv[2] ?? 10000);

function check(doc, n) {
  const r = doc.run('globalThis.bench');
  let bad = 0;
  for (let i = 0; i < n; i++) if (r.settled[i] !== 1 || r.values[i] !== 'v' + i) bad++;
  if (r.extra !== 0) bad += r.extra;
  return bad;
}

async function round(host, doc, mode) {
  doc.run(`globalThis.bench = { settled: [], values: [], extra: 0 };
    globalThis.call = (i) => window.zpEcho('v' + i).then((v) => {
      const b = globalThis.bench;
      b.settled[i] = (b.settled[i] ?? 0) + 1;
      if (b.settled[i] > 1) b.extra++;
      b.values[i] = v;
    }, () => { globalThis.bench.extra++; });`);
  const times = [];
  const t0 = process.hrtime.bigint();
  if (mode === 'sequential') {
    for (let i = 0; i < calls; i++) {
      const s = process.hrtime.bigint();
      const p = doc.run(`call(${i})`);
      const reply = await host.send(doc.posted.pop());
      doc.run(reply);
      await p;
      times.push(Number(process.hrtime.bigint() - s) / 1e6);
    }
  } else {
    const settled = [];
    for (let i = 0; i < calls; i++) settled.push(doc.run(`call(${i})`));
    const posts = doc.posted.splice(0);
    const replies = posts.map((m) => host.send(m));
    for (const r of replies) doc.run(await r);
    await Promise.all(settled);
  }
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  return { secs, times, bad: check(doc, calls) };
}

const host = new Host('--echo');
await host.ready;
const doc = newDocument(host.inits);
const seq = await round(host, doc, 'sequential');
const burst = await round(host, doc, 'burst');
await host.close();

seq.times.sort((a, b) => a - b);
const q = (p) => seq.times[Math.min(seq.times.length - 1, Math.floor(p * seq.times.length))];
const out = {
  calls,
  sequential: { median_ms: q(0.5), p99_ms: q(0.99), calls_per_s: calls / seq.secs, unsettled_or_wrong: seq.bad },
  burst: { seconds: burst.secs, calls_per_s: calls / burst.secs, unsettled_or_wrong: burst.bad },
};
console.log(JSON.stringify(out));
process.exit(seq.bad || burst.bad ? 1 : 0);
