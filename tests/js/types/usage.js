// @ts-check
// Uses of the page API that must type-check, and misuses that must not:
// each carries an expect-error marker, so a declaration gone loose (one
// widened to any, say) leaves its marker unused and fails the check.

export async function fine() {
  const zp = window.ZPDesktop;
  if (!zp) return;
  /** @type {string} */
  const base = await zp.p2p.start();
  /** @type {""} */
  const stopped = await zp.p2p.stop();
  const id = await zp.dl.start({ url: `${base}/x`, headers: { Referer: 'https://zephlora.app/' }, meta: [1, 'a', null] });
  for (const d of await zp.dl.list()) {
    if (d.state === 'paused' || d.state === 'failed') console.log(d.err, d.got, d.size, d.created, d.file, d.meta);
  }
  await zp.dl.remove(id).catch((/** @type {ZPRejection} */ why) => why.toLowerCase());
  const sent = await zp.setPresence?.({ title: 'Film', sub: 'S1', start: Date.now(), paused: false });
  await zp.setPresence?.();
  await zp.setPresence?.(null);
  const raw = await window.zpDL?.('list', '');
  return [stopped, sent, raw, ZPDesktop?.presence];
}

export async function misuses() {
  // @ts-expect-error ZPDesktop is undefined outside Zephlora
  await ZPDesktop.p2p.start();
  const zp = window.ZPDesktop;
  if (!zp) return;
  // @ts-expect-error a download needs its url
  await zp.dl.start({ file: 'a.mkv' });
  // @ts-expect-error header values are text
  await zp.dl.start({ url: 'https://x/', headers: { Range: 1 } });
  // @ts-expect-error the base URL is text
  (await zp.p2p.start()).toFixed();
  // @ts-expect-error no such state
  (await zp.dl.list()).filter((d) => d.state === 'finished');
  // @ts-expect-error the activity's title is text
  await zp.setPresence?.({ title: 5 });
  // @ts-expect-error setPresence is absent when presence is off
  await zp.setPresence({});
  // @ts-expect-error folder takes nothing
  await zp.dl.folder('x');
  // @ts-expect-error no such platform
  if (zp.platform === 'mac') return;
  // @ts-expect-error the raw download binding takes two texts
  await window.zpDL?.('list');
}
