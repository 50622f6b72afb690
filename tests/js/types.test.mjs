// ZPDesktop.d.ts against the program: the demo page and a file of uses and
// misuses type-check against it, its names and arities are those of the
// bridge script and the bindings the host installs, and the records and
// rejection texts it documents are what the host answers.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import ts from 'typescript';

import { Host, newDocument, roundTrip, settle } from './host.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const dtsPath = path.join(root, 'src/desktop/ZPDesktop.d.ts');

test('the demo page and the uses type-check with tsc --noEmit, and every misuse is refused', () => {
  const tsc = path.join(root, 'node_modules/typescript/bin/tsc');
  const r = spawnSync(process.execPath, [tsc, '--noEmit', '-p', path.join(root, 'tests/js/types/tsconfig.json')], {
    encoding: 'utf8',
  });
  assert.equal(r.status, 0, r.stdout + r.stderr);
});

// ---- The declarations, read with the TypeScript parser.

const source = ts.createSourceFile(dtsPath, readFileSync(dtsPath, 'utf8'), ts.ScriptTarget.ES2022, true);
const interfaces = new Map();
const aliases = new Map();
for (const s of source.statements) {
  if (ts.isInterfaceDeclaration(s)) interfaces.set(s.name.text, s);
  if (ts.isTypeAliasDeclaration(s)) aliases.set(s.name.text, s);
}
// The doc comment before a node, as one line of text.
const docOf = (node) =>
  node
    .getFullText()
    .slice(0, node.getLeadingTriviaWidth())
    .replace(/\/\*\*|\*\//g, '')
    .replace(/\n\s*\*/g, ' ')
    .replace(/\s+/g, ' ');
const memberName = (m) => m.name.getText();

function literals(type) {
  if (ts.isTypeReferenceNode(type) && aliases.has(type.typeName.getText())) return literals(aliases.get(type.typeName.getText()).type);
  if (ts.isUnionTypeNode(type)) return type.types.flatMap(literals);
  if (ts.isLiteralTypeNode(type) && ts.isStringLiteral(type.literal)) return [type.literal.text];
  return [];
}

// path -> {kind: 'function', params} | {kind: typeof-name, literals}, with
// nested interfaces walked into; optional members listed apart.
function describeInterface(name, prefix = '', out = { members: new Map(), optional: new Set(), nodes: new Map() }) {
  for (const m of interfaces.get(name).members) {
    const key = prefix + memberName(m);
    out.nodes.set(key, m);
    if (m.questionToken) out.optional.add(key);
    const type = m.type;
    if (ts.isMethodSignature(m)) out.members.set(key, { kind: 'function', params: m.parameters.length });
    else if (type && ts.isFunctionTypeNode(type)) out.members.set(key, { kind: 'function', params: type.parameters.length });
    else if (type && ts.isTypeReferenceNode(type) && interfaces.has(type.typeName.getText())) {
      describeInterface(type.typeName.getText(), key + '.', out);
    } else {
      const kind = type.kind === ts.SyntaxKind.BooleanKeyword ? 'boolean' : type.kind === ts.SyntaxKind.NumberKeyword ? 'number' : 'string';
      out.members.set(key, { kind, literals: literals(type) });
    }
  }
  return out;
}

const declared = describeInterface('ZPDesktop');
const declaredVersion = /Zephlora (\d+\.\d+\.\d+)/.exec(source.getFullText())?.[1];

// ---- The program's side.

// path -> {kind, params | value} for every member of the page object.
function walk(obj, prefix = '', out = new Map()) {
  for (const key of Object.keys(obj)) {
    const v = obj[key];
    if (typeof v === 'function') out.set(prefix + key, { kind: 'function', params: v.length });
    else if (v && typeof v === 'object') walk(v, prefix + key + '.', out);
    else out.set(prefix + key, { kind: typeof v, value: v });
  }
  return out;
}

let host;
let home;
let origin;
let originURL;
before(async () => {
  // Downloads go to a folder of the test's own, through the XDG user-dirs file.
  home = mkdtempSync(path.join(tmpdir(), 'zp-types-'));
  mkdirSync(path.join(home, 'config'));
  writeFileSync(path.join(home, 'config/user-dirs.dirs'), `XDG_VIDEOS_DIR="${home}/videos"\n`);
  host = new Host({ env: { XDG_CONFIG_HOME: path.join(home, 'config'), HOME: home } });
  await host.ready;
  // An origin that answers every download with 404, which fails it at once.
  origin = http.createServer((req, res) => res.writeHead(404).end('not found\n'));
  await new Promise((resolve) => origin.listen(0, '127.0.0.1', resolve));
  originURL = `http://127.0.0.1:${origin.address().port}/`;
});
after(async () => {
  assert.equal(await host.close(), 0);
  origin.close();
  rmSync(home, { recursive: true, force: true });
});

// The bridge script with presence on or off, after the binding stubs.
function documentWith(presence) {
  const stubs = host.inits.slice(0, -1);
  const bridge = host.inits.at(-1).replace(/"presence":(true|false)/, `"presence":${presence}`);
  return newDocument(stubs.concat(bridge));
}

async function call(doc, expr) {
  const p = doc.run(expr);
  await roundTrip(host, doc);
  return settle(p);
}

describe('the declared names are those of the bridge script', () => {
  for (const presence of [true, false]) {
    test(`presence ${presence ? 'on' : 'off'}`, () => {
      const doc = documentWith(presence);
      const actual = walk(doc.run('window.ZPDesktop'));
      for (const [name, d] of declared.members) {
        const a = actual.get(name);
        if (!a) {
          assert.ok(declared.optional.has(name), `${name} is declared required but the page object lacks it`);
          continue;
        }
        assert.equal(a.kind, d.kind, `${name}: declared ${d.kind}, the page has ${a.kind}`);
        if (d.kind === 'function') assert.equal(a.params, d.params, `${name}: declared arity ${d.params}, the page's is ${a.params}`);
        if (d.literals?.length) assert.ok(d.literals.includes(a.value), `${name}: ${a.value} is not one of ${d.literals}`);
      }
      for (const name of actual.keys()) assert.ok(declared.members.has(name), `${name} is on the page object but not declared`);
      assert.equal(actual.has('setPresence'), presence);
      assert.equal(actual.get('version').value, declaredVersion, 'the version named in the declarations');
    });
  }

  test('the raw bindings installed before the bridge script', () => {
    const doc = newDocument(host.inits.slice(0, -1));
    const installed = Object.keys(doc.run('window')).filter((k) => typeof doc.run(`window[${JSON.stringify(k)}]`) === 'function');
    const raw = interfaces
      .get('Window')
      .members.map(memberName)
      .filter((n) => n !== 'ZPDesktop');
    assert.deepEqual(installed.sort(), raw.sort());
  });
});

describe('the raw bindings take the declared number of texts', () => {
  // A harmless argument list of the declared length for each.
  const harmless = { zpP2P: ['none'], zpDL: ['list', ''], zpPresence: [''] };
  for (const m of interfaces.get('Window').members.filter((m) => memberName(m) !== 'ZPDesktop')) {
    const name = memberName(m);
    test(name, async () => {
      const n = m.type.parameters.length;
      const args = harmless[name];
      assert.equal(args.length, n, `the table's arguments for ${name}`);
      const doc = newDocument(host.inits);
      const argsText = (list) => list.map((a) => JSON.stringify(a)).join(',');
      assert.ok(!('error' in (await call(doc, `window.${name}(${argsText(args)})`))));
      for (const wrong of [args.slice(0, -1), [...args, '']]) {
        assert.deepEqual(await call(doc, `window.${name}(${argsText(wrong)})`), { error: 'function arguments mismatch' });
      }
      assert.ok(docOf(interfaces.get('Window')).includes('"function arguments mismatch"'));
    });
  }
});

describe('rejections are the texts the declarations give for that function', () => {
  const cases = [
    ['dl.start', 'ZPDesktop.dl.start(5)', 'bad request'],
    ['dl.start', 'ZPDesktop.dl.start({url: "ftp://x/a.mkv"})', "this source can't be downloaded"],
    ['dl.remove', 'ZPDesktop.dl.remove("000000000000")', 'no such download'],
    ['dl.url', 'ZPDesktop.dl.url("000000000000")', "this download isn't finished"],
    ['dl.open', 'ZPDesktop.dl.open("000000000000")', "this download isn't finished"],
    ['setPresence', 'window.zpPresence(JSON.stringify({title: 5}))', 'json: cannot unmarshal number 5 into field activity.title of type string'],
    ['zpDL', 'window.zpDL("bogus", "")', 'unknown command'],
  ];
  for (const [member, expr, text] of cases) {
    test(`${member}: ${text}`, async () => {
      assert.deepEqual(await call(newDocument(host.inits), expr), { error: text });
      const node = declared.nodes.get(member) ?? interfaces.get('Window').members.find((m) => memberName(m) === member);
      assert.ok(docOf(node).includes(`"${text}"`), `the declaration of ${member} does not name "${text}"`);
    });
  }
});

test('download records have the declared keys and states', async () => {
  const doc = newDocument(host.inits);
  const ids = [];
  for (const request of [{ url: originURL + 'a.mkv', meta: { n: 1 } }, { url: originURL + 'b.mkv' }]) {
    const r = await call(doc, `ZPDesktop.dl.start(${JSON.stringify(request)})`);
    assert.match(r.value, /^[0-9a-f]{12}$/);
    ids.push(r.value);
  }
  // The origin refuses both: each ends "failed" with its status.
  let list = [];
  for (let i = 0; i < 200; i++) {
    list = (await call(doc, 'ZPDesktop.dl.list()')).value;
    if (list.every((d) => d.state === 'failed')) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  const item = describeInterface('ZPDownload');
  const states = literals(aliases.get('ZPDownloadState').type);
  assert.deepEqual(list.map((d) => d.id), ids);
  for (const d of list) {
    const keys = Object.keys(d);
    for (const [k, v] of item.members) {
      if (!item.optional.has(k)) assert.ok(keys.includes(k), `${k} is declared required but missing in ${JSON.stringify(d)}`);
      if (k in d && k !== 'meta') assert.equal(typeof d[k], v.kind === 'function' ? 'function' : v.kind, k);
    }
    for (const k of keys) assert.ok(item.members.has(k), `${k} is listed but not declared`);
    assert.deepEqual(keys, [...item.members.keys()].filter((k) => keys.includes(k)), 'keys in the declared order');
    assert.ok(states.includes(d.state), d.state);
    const err = 'the link stopped working (error 404). Debrid links expire: download it again';
    assert.equal(d.err, err);
    assert.ok(docOf(item.nodes.get('err')).includes(`"${err}"`));
  }
  assert.deepEqual(list[0].meta, { n: 1 });
  assert.ok(!('meta' in list[1]));
  for (const id of ids) assert.deepEqual(await call(doc, `ZPDesktop.dl.remove(${JSON.stringify(id)})`), { value: '' });
});
