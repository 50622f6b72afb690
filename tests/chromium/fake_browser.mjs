// A stand-in for Chromium's end of --remote-debugging-pipe: reads NUL-framed
// commands on descriptor 3, answers on descriptor 4 in awkward pieces.
import { createReadStream, writeSync } from 'node:fs';

const out = (text) => writeSync(4, text);
let buf = '';
createReadStream(null, { fd: 3 }).on('data', (chunk) => {
  buf += chunk.toString('utf8');
  let nul;
  while ((nul = buf.indexOf('\0')) >= 0) {
    const msg = JSON.parse(buf.slice(0, nul));
    buf = buf.slice(nul + 1);
    handle(msg);
  }
}).on('end', () => process.exit(0));

function handle({ id, method, params, sessionId }) {
  switch (method) {
    case 'Echo': {
      // An event first, then the answer cut in the middle of a UTF-8 sequence.
      const ev = JSON.stringify({ method: 'Fake.event', params: { n: id }, sessionId }) + '\0';
      const reply = Buffer.from(JSON.stringify({ id, result: { params, sessionId: sessionId ?? null } }) + '\0', 'utf8');
      out(ev);
      const cut = reply.indexOf(0xe2) > 0 ? reply.indexOf(0xe2) + 1 : reply.length >> 1;
      writeSync(4, reply.subarray(0, cut));
      setTimeout(() => writeSync(4, reply.subarray(cut)), 20);
      break;
    }
    case 'Batch':
      // Several messages in one write.
      out([1, 2, 3].map((n) => JSON.stringify({ method: 'Fake.batch', params: { n } }) + '\0').join('') +
        JSON.stringify({ id, result: {} }) + '\0' + 'not json\0');
      break;
    case 'Fail':
      out(JSON.stringify({ id, error: { code: -32000, message: 'nope' } }) + '\0');
      break;
    case 'Exit':
      process.exit(7);
      break;
    default:
      break; // no answer
  }
}
