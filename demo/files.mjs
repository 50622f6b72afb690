// The demo's download source: serves one file on 127.0.0.1 with its length
// and byte ranges, prints "port N", and runs until its standard input ends.
import { createReadStream, statSync } from 'node:fs';
import http from 'node:http';

const [file] = process.argv.slice(2);
const size = statSync(file).size;
const server = http.createServer((req, res) => {
  if (!req.url.startsWith('/sample.webm')) return res.writeHead(404).end('not found\n');
  const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
  if (m && Number(m[1]) < size) {
    const start = Number(m[1]);
    const end = m[2] ? Math.min(Number(m[2]), size - 1) : size - 1;
    res.writeHead(206, { 'Content-Type': 'video/webm', 'Content-Length': end - start + 1,
      'Content-Range': `bytes ${start}-${end}/${size}`, 'Accept-Ranges': 'bytes' });
    return createReadStream(file, { start, end }).pipe(res);
  }
  res.writeHead(200, { 'Content-Type': 'video/webm', 'Content-Length': size, 'Accept-Ranges': 'bytes' });
  createReadStream(file).pipe(res);
});
server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
