// @ts-check
// One page that uses every native power the shell gives it. The run command
// writes config.json: the sample torrent, its tracker and a file to download.
// Checked against ZPDesktop.d.ts, the typed page API.

/**
 * @typedef {{ ih: string, tracker: string, download: string }} DemoConfig
 */

/** @param {string} id */
function $(id) {
  const el = document.getElementById(id);
  if (!el) throw new Error(`no #${id}`);
  return el;
}
/** @param {string} id */
function video(id) {
  const el = $(id);
  if (!(el instanceof HTMLVideoElement)) throw new Error(`#${id} is no video`);
  return el;
}
/**
 * @param {string} list
 * @param {string} text
 */
function say(list, text, ok = true) {
  const li = document.createElement('li');
  li.textContent = text;
  li.className = ok ? 'ok' : 'bad';
  $(list).appendChild(li);
  console.log(`[${list}] ${text}`);
}
/** @param {number} ms */
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * @param {ZPDesktop} zp
 * @param {DemoConfig} cfg
 */
async function stream(zp, cfg) {
  const base = await zp.p2p.start();
  say('p2p', `engine at ${base.replace(/\/[0-9a-f]{32}$/, '/…')}`);
  const v = video('stream');
  v.addEventListener('canplay', () => say('p2p', `canplay, ${v.duration.toFixed(1)} s of video`), { once: true });
  v.src = `${base}/stream?ih=${cfg.ih}&tr=${encodeURIComponent(cfg.tracker)}&idx=0`;
  await v.play();
  await sleep(2500);
  say('p2p', `playing at ${v.currentTime.toFixed(1)} s`);
  /** @type {ZPStreamStatus} */
  const st = await (await fetch(`${base}/status?ih=${cfg.ih}`)).json();
  say('p2p', `status: ${JSON.stringify(st).slice(0, 120)}`);
}

/**
 * @param {ZPDesktop} zp
 * @param {DemoConfig} cfg
 */
async function downloads(zp, cfg) {
  try {
    const id = await zp.dl.start({ url: cfg.download, file: 'zephlora-demo.webm', meta: { demo: true } });
    say('dl', `download ${id} started`);
    /** @type {ZPDownload | undefined} */
    let item;
    for (let i = 0; i < 300; i++) {
      item = (await zp.dl.list()).find((x) => x.id === id);
      if (!item || item.state === 'done' || item.state === 'failed') break;
      await sleep(200);
    }
    say('dl', `state: ${item && item.state}`, item?.state === 'done');
    const list = await zp.dl.list();
    say('dl', `${list.length} item(s) in the catalogue`);
    const url = await zp.dl.url(id);
    const local = video('local');
    local.src = url;
    await local.play();
    say('dl', 'playing the finished file from the file server');
  } catch (e) {
    say('dl', `downloads: ${e}`, false);
  }
}

/** @param {ZPDesktop} zp */
async function presence(zp) {
  if (!zp.setPresence) {
    say('presence', 'presence is off in this build (no Discord application id); clearing anyway');
    say('presence', `cleared: ${await window.zpPresence?.('')}`);
    return;
  }
  const sent = await zp.setPresence({ title: 'Watching the demo', sub: 'Zephlora', start: Date.now() });
  say('presence', sent ? 'presence sent to Discord' : 'no Discord client is running', sent);
}

(async () => {
  const zp = window.ZPDesktop;
  if (!zp) {
    say('log', 'no ZPDesktop: open this page in Zephlora', false);
    return;
  }
  $('who').textContent = `ZPDesktop ${zp.version} on ${zp.platform}, origin ${location.origin}`;
  say('log', `ZPDesktop ${zp.version} on ${zp.platform}`);
  $('folder').onclick = () => zp.dl.folder().catch((e) => say('dl', String(e), false));
  /** @type {DemoConfig} */
  const cfg = await (await fetch('config.json')).json();
  await Promise.all([
    stream(zp, cfg).catch((e) => say('p2p', `streaming: ${e}`, false)),
    downloads(zp, cfg),
    presence(zp).catch((e) => say('presence', String(e), false)),
  ]);
  say('log', 'demo done');
})();
