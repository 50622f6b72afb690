// Drives the headless host: web messages in, the scripts it installs and
// evaluates out, and a V8 context standing in for a document.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import vm from 'node:vm';

export const headlessPath =
  process.env.ZP_HEADLESS ?? path.resolve(import.meta.dirname ?? new URL('.', import.meta.url).pathname, '../../build/linux/src/app/zephlora-headless');

export class Host {
  // The last argument may be {env: {...}}: more environment for the host.
  constructor(...args) {
    const extra = typeof args.at(-1) === 'object' ? args.pop().env : {};
    this.dataHome = mkdtempSync(path.join(tmpdir(), 'zp-js-'));
    this.proc = spawn(headlessPath, args, {
      env: { ...process.env, LOCALAPPDATA: this.dataHome, XDG_RUNTIME_DIR: this.dataHome, ...extra },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.inits = [];
    this.waiters = [];
    this.evals = [];
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
    this.ready = new Promise((resolve) => {
      createInterface({ input: this.proc.stdout }).on('line', (line) => {
        const rec = JSON.parse(line);
        if ('init' in rec) {
          this.inits.push(rec.init);
          // The bridge script is installed last, after every binding's stub.
          if (rec.init.includes('window.ZPDesktop=d')) resolve();
        } else {
          const w = this.waiters.shift();
          if (w) w(rec.eval);
          else this.evals.push(rec.eval);
        }
      });
    });
  }

  // Sends one web message and gives the script the host evaluates in reply.
  send(message) {
    const text = typeof message === 'string' ? message : JSON.stringify(message);
    const reply = this.evals.length
      ? Promise.resolve(this.evals.shift())
      : new Promise((resolve) => this.waiters.push(resolve));
    this.proc.stdin.write(text + '\n');
    return reply;
  }

  async close() {
    this.proc.stdin.end();
    const code = await this.exited;
    rmSync(this.dataHome, { recursive: true, force: true });
    return code;
  }
}

// A fresh document: a context whose window.external.invoke records posts,
// with the given init scripts run in order, as the browser would.
export function newDocument(initScripts) {
  const posted = [];
  const window = { external: { invoke: (s) => posted.push(s) } };
  const ctx = vm.createContext(window);
  window.window = ctx;
  vm.runInContext('window = this; window.external = external;', ctx);
  for (const s of initScripts) vm.runInContext(s, ctx);
  return {
    ctx,
    posted,
    run: (code) => vm.runInContext(code, ctx),
    lastPost: () => JSON.parse(posted[posted.length - 1]),
  };
}

// Delivers a document's last post to the host (optionally rewritten) and
// evaluates the reply in the document, as the host's Eval would.
export async function roundTrip(host, doc, rewrite = (m) => m) {
  const reply = await host.send(rewrite(doc.lastPost()));
  doc.run(reply);
  return reply;
}

// Lets the page settle a promise and reports how it ended, with values
// copied out of the document's realm so they compare structurally.
export async function settle(promise) {
  const own = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
  try {
    return { value: own(await promise) };
  } catch (e) {
    return { error: own(e) };
  }
}
