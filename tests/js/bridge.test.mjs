import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Host, newDocument, roundTrip, settle } from './host.mjs';

let host;
before(async () => {
  host = new Host('--echo');
  await host.ready;
});
after(async () => {
  assert.equal(await host.close(), 0);
});

describe('ZPDesktop posts the call records the host decodes', () => {
  const cases = [
    ['p2p.start()', 'zpP2P', ['start']],
    ['p2p.stop()', 'zpP2P', ['stop']],
    ['dl.start({url: "https://x/v.mp4", title: "a<b"})', 'zpDL', ['start', '{"url":"https://x/v.mp4","title":"a<b"}']],
    ['dl.list()', 'zpDL', ['list', '']],
    ['dl.remove(42)', 'zpDL', ['remove', '42']],
    ['dl.url("ab12")', 'zpDL', ['url', 'ab12']],
    ['dl.open(7)', 'zpDL', ['open', '7']],
    ['dl.folder()', 'zpDL', ['folder', '']],
  ];
  for (const [call, method, params] of cases) {
    test(call, () => {
      const doc = newDocument(host.inits);
      doc.run(`ZPDesktop.${call}`);
      assert.deepEqual(doc.lastPost(), { id: 1, method, params });
    });
  }

  test('undefined arguments become null', () => {
    const doc = newDocument(host.inits);
    doc.run('window.zpDL("list")');
    assert.deepEqual(doc.lastPost().params, ['list']);
    doc.run('window.zpDL(undefined, "x")');
    assert.deepEqual(doc.lastPost().params, [null, 'x']);
  });
});

test('sequence numbers start at 1 and count across all bindings of a document', () => {
  const doc = newDocument(host.inits);
  doc.run('ZPDesktop.p2p.start(); ZPDesktop.dl.list(); window.zpPresence(""); ZPDesktop.p2p.stop()');
  assert.deepEqual(
    doc.posted.map((p) => JSON.parse(p).id),
    [1, 2, 3, 4],
  );
  const next = newDocument(host.inits);
  next.run('ZPDesktop.dl.folder()');
  assert.equal(next.lastPost().id, 1);
});

test('the page object carries the platform, the version and the presence switch', () => {
  const doc = newDocument(host.inits);
  assert.equal(doc.run('ZPDesktop.platform'), 'windows');
  assert.equal(doc.run('ZPDesktop.version'), '1.3.0');
  assert.equal(typeof doc.run('ZPDesktop.presence'), 'boolean');
});

describe('setPresence exists only when presence is on', () => {
  const withPresence = (on) => {
    const stubs = host.inits.slice(0, -1);
    const bridge = host.inits[host.inits.length - 1];
    return stubs.concat(bridge.replace(/"presence":(true|false)/, `"presence":${on}`));
  };

  test('off: no setPresence, window.zpPresence still there', () => {
    const doc = newDocument(withPresence(false));
    assert.equal(doc.run('ZPDesktop.presence'), false);
    assert.equal(doc.run('typeof ZPDesktop.setPresence'), 'undefined');
    assert.equal(doc.run('typeof window.zpPresence'), 'function');
  });

  test('on: an activity is sent as JSON, a falsy one as empty text', () => {
    const doc = newDocument(withPresence(true));
    assert.equal(doc.run('ZPDesktop.presence'), true);
    doc.run('ZPDesktop.setPresence({title: "Film", paused: true})');
    assert.deepEqual(doc.lastPost().params, ['{"title":"Film","paused":true}']);
    for (const falsy of ['undefined', 'null', 'false', '0', '""']) {
      doc.run(`ZPDesktop.setPresence(${falsy})`);
      assert.deepEqual(doc.lastPost(), { id: doc.posted.length, method: 'zpPresence', params: [''] });
    }
  });
});

describe('replies settle the matching promise', () => {
  test('a resolve reaches only the promise with its number', async () => {
    const doc = newDocument(host.inits);
    doc.run('globalThis.first = window.zpEcho("one"); globalThis.second = window.zpEcho("two")');
    const [firstPost, secondPost] = doc.posted.map((p) => JSON.parse(p));
    doc.run(await host.send(secondPost));
    assert.deepEqual(await settle(doc.run('second')), { value: 'two' });
    doc.run(await host.send(firstPost));
    assert.deepEqual(await settle(doc.run('first')), { value: 'one' });
    assert.equal(doc.run('window._rpc[1]'), undefined);
  });

  test('an error rejects with its text', async () => {
    const doc = newDocument(host.inits);
    const p = doc.run('window.zpFail("no such download")');
    await roundTrip(host, doc);
    assert.deepEqual(await settle(p), { error: 'no such download' });
  });

  test('a bound function that does not exist resolves with null', async () => {
    const doc = newDocument(host.inits);
    const p = doc.run('window.zpEcho("x")');
    await roundTrip(host, doc, (m) => ({ ...m, method: 'zpNothing' }));
    assert.deepEqual(await settle(p), { value: null });
  });

  test('presence cleared with no Discord running resolves with true', async () => {
    const doc = newDocument(host.inits);
    const p = doc.run('window.zpPresence("")');
    await roundTrip(host, doc);
    assert.deepEqual(await settle(p), { value: true });
  });

  test('an unknown download command rejects', async () => {
    const doc = newDocument(host.inits);
    const p = doc.run('window.zpDL("bogus", "")');
    await roundTrip(host, doc);
    const { error } = await settle(p);
    assert.equal(typeof error, 'string');
    assert.notEqual(error, '');
  });

  test('wrong argument counts reject', async () => {
    const doc = newDocument(host.inits);
    const p = doc.run('window.zpDL("list")');
    await roundTrip(host, doc);
    assert.deepEqual(await settle(p), { error: 'function arguments mismatch' });
  });

  const texts = [
    ['line and paragraph separators', 'a\u2028b\u2029c'],
    ['a closing script tag', '</script><script>alert(1)</script>'],
    ['quotes, backslashes and controls', '"\\\n\t\u0001 & <>'],
    ['non-ASCII text', 'Ünïcödé 🎬 字幕'],
    ['empty text', ''],
  ];
  for (const [name, text] of texts) {
    test(`a result holding ${name} arrives unchanged`, async () => {
      const doc = newDocument(host.inits);
      const p = doc.run(`window.zpEcho(${JSON.stringify(text)})`);
      await roundTrip(host, doc);
      assert.deepEqual(await settle(p), { value: text });
    });
  }
});

describe('dl.list parses the answer', () => {
  const cases = [
    ['empty text becomes an empty array', '', []],
    ['records are parsed', '[{"id":"a1b2c3d4e5f6","state":"done"}]', [{ id: 'a1b2c3d4e5f6', state: 'done' }]],
  ];
  for (const [name, answer, expected] of cases) {
    test(name, async () => {
      const doc = newDocument(host.inits);
      const p = doc.run('ZPDesktop.dl.list()');
      // The host answers the list call with the given text through zpEcho.
      await roundTrip(host, doc, (m) => ({ id: m.id, method: 'zpEcho', params: [answer] }));
      assert.deepEqual(await settle(p), { value: expected });
    });
  }
});
