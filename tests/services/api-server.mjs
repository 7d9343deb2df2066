// A stand-in for the service's API, for the native tests and benchmarks.
//
//   node api-server.mjs DIR
//
// Makes a test CA and a server certificate for api.orvanta.app in DIR (openssl),
// then listens on 127.0.0.1 only and prints one JSON line with its ports:
//   h2         HTTPS, HTTP/2 or HTTP/1.1 as ALPN decides
//   h1         HTTPS, HTTP/1.1 only
//   untrusted  HTTPS with a certificate from another CA (DIR/other-ca.pem)
//   silent     accepts TCP connections and never says a word
//   first-silent  {h2, h1}: the first connection accepted is never answered;
//              later ones are passed through to the h2 or h1 port
//   proxy      a forward proxy: CONNECT tunnels to 127.0.0.1, and answers plain
//              absolute-form requests itself; every request line goes to DIR/proxy.log
//
// Routes (on h2, h1 and untrusted):
//   /api/status/CODE[?body=TEXT]   that status with that body
//   /api/bytes/HEX                 200 with the given bytes
//   /api/redirect/N                302 to /api/redirect/N-1; N = 0 answers 200 "arrived"
//   /api/[recordings/]slow/MS      200 "slow MS" after MS milliseconds
//   /api/silent                    never answers
//   /api/[recordings/]stall        a 200 head promising 10 bytes, then 3 bytes, then nothing
//   /api/recordings/size/N[?chunked=1]   N bytes, byte i = i % 251
//   /api/recordings/redirect       302 to /api/recordings/file
//   /api/recordings/file           a small binary body
//   /api/recordings/status/CODE    that status, a head promising a body that never comes
//   /api/recordings/empty          200 with an empty body
//   /api/set-cookie                200 that sets a cookie
//   /api/closing                   200, and the connection closes after it (the next
//                                  request needs a new one)
//   /api/goto/CODE/WHERE           CODE with a Location: WHERE "echo" is /api/echoed on
//                                  this server, "other-origin" the same path as
//                                  https://localhost:PORT, "cleartext" an http: address
//                                  on the cleartext port
//   anything else                  200 echo: {method, url, version, peer (the client's
//                                  port), headers, body (hex)}
// Every request line goes to DIR/requests.log as it arrives.
//
// The hostile servers of hostile.mjs listen beside these; their ports are in
// the JSON line too ("hostile": {case: {h1, h2}}, "cleartext").
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http2 from 'node:http2';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';

import { startHostile } from './hostile.mjs';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: node api-server.mjs DIR');
  process.exit(2);
}

function openssl(...args) {
  execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
}

function makeCa(name, subject) {
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', `${name}.key`, '-out', `${name}.pem`, '-subj', subject, '-days', '2',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
}

function makeLeaf(name, ca) {
  fs.writeFileSync(path.join(dir, `${name}.ext`),
    'subjectAltName=DNS:api.orvanta.app,DNS:localhost,IP:127.0.0.1\n' +
    'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', '/CN=api.orvanta.app');
  openssl('x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.pem`, '-CAkey', `${ca}.key`,
    '-CAcreateserial', '-out', `${name}.pem`, '-days', '2', '-extfile', `${name}.ext`);
  return {
    key: fs.readFileSync(path.join(dir, `${name}.key`)),
    cert: fs.readFileSync(path.join(dir, `${name}.pem`)),
  };
}

makeCa('ca', '/CN=Orvanta Test CA');
makeCa('other-ca', '/CN=Some Other CA');
const trusted = makeLeaf('server', 'ca');
const untrusted = makeLeaf('untrusted', 'other-ca');

const PERIOD = 251;
const PATTERN_CHUNK = 1 << 20;
const pattern = Buffer.alloc(PATTERN_CHUNK + PERIOD);
for (let i = 0; i < pattern.length; i++) pattern[i] = i % PERIOD;

// Streams `n` bytes of the pattern, respecting back-pressure.
function streamPattern(res, n) {
  let sent = 0;
  const pump = () => {
    while (sent < n) {
      const len = Math.min(PATTERN_CHUNK, n - sent);
      const start = sent % PERIOD;
      sent += len;
      if (!res.write(pattern.subarray(start, start + len))) {
        res.once('drain', pump);
        return;
      }
    }
    res.end();
  };
  pump();
}

function echo(req, res, body) {
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  const text = JSON.stringify({
    method: req.method,
    url: req.url,
    version: req.httpVersion,
    peer: req.socket.remotePort,
    headers,
    body: body.toString('hex'),
  });
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(text);
}

const requestLog = path.join(dir, 'requests.log');
fs.writeFileSync(requestLog, '');

function handle(req, res) {
  fs.appendFileSync(requestLog, `${req.method} ${req.url}\n`);
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => route(req, res, Buffer.concat(chunks)));
}

function route(req, res, body) {
  const url = new URL(req.url, 'https://api.orvanta.app');
  const p = url.pathname;
  let m;
  if ((m = p.match(/^\/api\/status\/(\d+)$/))) {
    const b = url.searchParams.get('body') ?? '';
    res.writeHead(Number(m[1]), b ? { 'content-type': 'application/json' } : {});
    res.end(b);
  } else if ((m = p.match(/^\/api\/bytes\/([0-9a-f]*)$/))) {
    res.writeHead(200, { 'content-type': 'text/plain; charset=iso-8859-1' });
    res.end(Buffer.from(m[1], 'hex'));
  } else if ((m = p.match(/^\/api\/redirect\/(\d+)$/))) {
    const n = Number(m[1]);
    if (n > 0) {
      res.writeHead(302, { location: `/api/redirect/${n - 1}` });
      res.end();
    } else {
      res.writeHead(200);
      res.end('arrived');
    }
  } else if ((m = p.match(/^\/api\/(?:recordings\/)?slow\/(\d+)$/))) {
    setTimeout(() => {
      res.writeHead(200);
      res.end(`slow ${m[1]}`);
    }, Number(m[1]));
  } else if (p === '/api/silent') {
    // never answers
  } else if (p === '/api/stall' || p === '/api/recordings/stall') {
    res.writeHead(200, { 'content-length': '10' });
    res.write('abc');
  } else if ((m = p.match(/^\/api\/recordings\/size\/(\d+)$/))) {
    const n = Number(m[1]);
    const headers = { 'content-type': 'audio/wav' };
    if (!url.searchParams.get('chunked')) headers['content-length'] = String(n);
    res.writeHead(200, headers);
    streamPattern(res, n);
  } else if (p === '/api/recordings/redirect') {
    res.writeHead(302, { location: '/api/recordings/file' });
    res.end();
  } else if (p === '/api/recordings/file') {
    res.writeHead(200, { 'content-type': 'audio/wav' });
    res.end(Buffer.from([0x52, 0x49, 0x46, 0x46, 0x00, 0xff, 0x80, 0x0a, 0x0d, 0x00]));
  } else if ((m = p.match(/^\/api\/recordings\/status\/(\d+)$/))) {
    res.writeHead(Number(m[1]), { 'content-length': '1000' });
    res.write('x');
  } else if ((m = p.match(/^\/api\/goto\/(\d+)\/(echo|other-origin|cleartext)$/))) {
    const where = {
      echo: '/api/echoed',
      'other-origin': `https://localhost:${req.socket.localPort}/api/echoed`,
      cleartext: `http://api.orvanta.app:${hostile.cleartext}/api/echoed`,
    }[m[2]];
    res.writeHead(Number(m[1]), { location: where, 'content-length': '0' });
    res.end();
  } else if (p === '/api/closing') {
    if (req.httpVersion === '2.0') {
      req.stream.session.close();  // GOAWAY first: the client opens a new connection next time
      res.end('closing');
    } else {
      res.writeHead(200, { connection: 'close' });
      res.end('closing');
    }
  } else if (p === '/api/set-cookie') {
    res.writeHead(200, { 'set-cookie': 'sid=abc123; Path=/; Domain=api.orvanta.app' });
    res.end('{}');
  } else if (p === '/api/recordings/empty') {
    res.writeHead(200, { 'content-type': 'audio/wav' });
    res.end();
  } else {
    echo(req, res, body);
  }
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const h2 = http2.createSecureServer({ ...trusted, allowHTTP1: true }, handle);
h2.on('session', (s) => s.on('error', () => {}));
// Every TLS connection to h2 and h1, one line each, in DIR/connections.log.
const connectionLog = path.join(dir, 'connections.log');
fs.writeFileSync(connectionLog, '');
const h1 = https.createServer({ ...trusted }, handle);
const other = http2.createSecureServer({ ...untrusted, allowHTTP1: true }, handle);
for (const s of [h2, h1, other]) {
  s.on('clientError', () => {});
  s.on('tlsClientError', () => {});
  s.keepAliveTimeout = 120000;
}
for (const [name, s] of [['h2', h2], ['h1', h1]]) {
  s.on('secureConnection', (sock) => fs.appendFileSync(connectionLog, `${name} ${sock.alpnProtocol || 'http/1.1'}\n`));
}

const hostile = await startHostile(dir, trusted);

const quiet = [];
const silent = net.createServer((sock) => {
  quiet.push(sock);
  sock.on('error', () => {});
});

// The first connection is kept silent; the later ones reach `target()`.
function firstSilent(target) {
  let first = true;
  return net.createServer((sock) => {
    sock.on('error', () => {});
    if (first) {
      first = false;
      quiet.push(sock);
      return;
    }
    const upstream = net.connect(target(), '127.0.0.1');
    upstream.on('error', () => sock.destroy());
    sock.on('close', () => upstream.destroy());
    sock.pipe(upstream);
    upstream.pipe(sock);
  });
}
const firstSilentH2 = firstSilent(() => ports.h2);
const firstSilentH1 = firstSilent(() => ports.h1);

const proxyLog = path.join(dir, 'proxy.log');
fs.writeFileSync(proxyLog, '');
const proxy = net.createServer((client) => {
  client.on('error', () => {});
  let head = Buffer.alloc(0);
  const onData = (data) => {
    head = Buffer.concat([head, data]);
    const end = head.indexOf('\r\n\r\n');
    if (end < 0) return;
    client.off('data', onData);
    const requestLine = head.subarray(0, head.indexOf('\r\n')).toString('latin1');
    fs.appendFileSync(proxyLog, requestLine + '\n');
    const rest = head.subarray(end + 4);
    const [method, target] = requestLine.split(' ');
    if (method === 'CONNECT') {
      // Whatever the host, the tunnel only ever leads to this machine.
      const port = Number(target.split(':').pop());
      const upstream = net.connect(port, '127.0.0.1', () => {
        client.write('HTTP/1.1 200 Connection established\r\n\r\n');
        if (rest.length) upstream.write(rest);
        client.pipe(upstream);
        upstream.pipe(client);
      });
      upstream.on('error', () => client.destroy());
    } else {
      const text = `proxied ${requestLine}`;
      client.end(`HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: ${text.length}\r\n` +
        `connection: close\r\n\r\n${text}`);
    }
  };
  client.on('data', onData);
});

const ports = {
  ...hostile,
  h2: await listen(h2),
  h1: await listen(h1),
  untrusted: await listen(other),
  silent: await listen(silent),
  proxy: await listen(proxy),
  'first-silent': { h2: await listen(firstSilentH2), h1: await listen(firstSilentH1) },
};
process.stdout.write(JSON.stringify(ports) + '\n');
process.on('SIGTERM', () => process.exit(0));
