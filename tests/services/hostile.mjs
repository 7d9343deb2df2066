// Hostile and careless servers for the native tests: each case listens on its
// own pair of ports (TLS with the test certificate; one port offers only
// HTTP/1.1, the other only HTTP/2) and answers every request the same broken
// way, written byte by byte (HTTP/2 frames and HPACK included) so that nothing
// in a server library tidies the reply up.
//
//   huge-length        Content-Length 1099511627776, then 3 bytes and the end
//   huge-length-8g     Content-Length 8000000000, then 3 bytes and the end
//   negative-length    Content-Length -1
//   duplicate-length   Content-Length 3, twice
//   conflicting-length Content-Length 5 and 11, body of 11 bytes
//   list-length        Content-Length "5, 11"
//   broken-chunked     a chunk size that is not hexadecimal (HTTP/1.1 only)
//   not-http           a status line that is not HTTP (HTTP/2: a status that is not a number)
//   huge-head          a response head of 8 MB
//   drip               a head promising 100 bytes, then one byte a second
//   cut-short          a head promising 10 bytes, 3 bytes, then the connection closes
//   reset              a head promising 10 bytes, 3 bytes, then a TCP reset
//   goaway             (HTTP/2) 3 bytes of 10, then GOAWAY and the connection closes
//   rst-stream         (HTTP/2) 3 bytes of 10, then RST_STREAM
//   redirect-loop      302 to itself, for ever
//   to-cleartext       302 to an http: address (the cleartext port)
//
// `cleartext` is a plain TCP port that logs every connection to DIR/cleartext.log.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';

// --- HTTP/1.1 ---------------------------------------------------------------

function h1Case(name, cleartextPort) {
  const head = (lines) => `HTTP/1.1 ${lines.join('\r\n')}\r\n\r\n`;
  switch (name) {
    case 'huge-length': return (io) => io.end(head(['200 OK', 'Content-Length: 1099511627776']) + 'abc');
    case 'huge-length-8g': return (io) => io.end(head(['200 OK', 'Content-Length: 8000000000']) + 'abc');
    case 'negative-length': return (io) => io.end(head(['200 OK', 'Content-Length: -1']) + 'abc');
    case 'duplicate-length': return (io) => io.write(head(['200 OK', 'Content-Length: 3', 'Content-Length: 3']) + 'abc');
    case 'conflicting-length':
      return (io) => io.write(head(['200 OK', 'Content-Length: 5', 'Content-Length: 11']) + 'hello world');
    case 'list-length': return (io) => io.write(head(['200 OK', 'Content-Length: 5, 11']) + 'hello world');
    case 'broken-chunked':
      return (io) => io.end(head(['200 OK', 'Transfer-Encoding: chunked']) + '5\r\nhello\r\nzz\r\nxx\r\n0\r\n\r\n');
    case 'not-http': return (io) => io.end('SIP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nok');
    case 'huge-head':
      return (io) => {
        const line = `X-Filler: ${'f'.repeat(1000)}\r\n`;
        io.writeAll(['HTTP/1.1 200 OK\r\n', ...Array(8 * 1024).fill(line), 'Content-Length: 2\r\n\r\nok']);
      };
    case 'drip': return (io) => { io.write(head(['200 OK', 'Content-Length: 100'])); io.drip(); };
    case 'cut-short': return (io) => io.end(head(['200 OK', 'Content-Length: 10']) + 'abc');
    case 'reset': return (io) => { io.write(head(['200 OK', 'Content-Length: 10']) + 'abc'); io.reset(); };
    case 'redirect-loop':
      return (io, target) => io.write(head(['302 Found', `Location: ${target}`, 'Content-Length: 0']));
    case 'to-cleartext':
      return (io, target) => io.write(head(['302 Found',
        `Location: http://api.orvanta.app:${cleartextPort}${target}`, 'Content-Length: 0']));
    default: return null;
  }
}

// Requests on one connection, one after another (no bodies expected).
function serveH1(io, respond) {
  let buf = '';
  io.tls.on('data', (d) => {
    buf += d.toString('latin1');
    let end;
    while ((end = buf.indexOf('\r\n\r\n')) >= 0) {
      const target = buf.slice(0, buf.indexOf('\r\n')).split(' ')[1] ?? '/';
      buf = buf.slice(end + 4);
      respond(io, target);
    }
  });
}

// --- HTTP/2 -----------------------------------------------------------------

function frame(type, flags, stream, payload = Buffer.alloc(0)) {
  const h = Buffer.alloc(9);
  h.writeUIntBE(payload.length, 0, 3);
  h[3] = type;
  h[4] = flags;
  h.writeUInt32BE(stream, 5);
  return Buffer.concat([h, payload]);
}
const DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, GOAWAY = 7, CONTINUATION = 9;
const END_STREAM = 1, END_HEADERS = 4, ACK = 1;

function hpackInt(n) {
  if (n < 127) return Buffer.from([n]);
  const out = [127];
  n -= 127;
  while (n >= 128) {
    out.push((n % 128) + 128);
    n = Math.floor(n / 128);
  }
  out.push(n);
  return Buffer.from(out);
}
// Literal header fields without indexing, new names, no Huffman coding.
function hpack(fields) {
  const parts = [];
  for (const [n, v] of fields) {
    const name = Buffer.from(n), value = Buffer.from(String(v));
    parts.push(Buffer.from([0]), hpackInt(name.length), name, hpackInt(value.length), value);
  }
  return Buffer.concat(parts);
}
// A header block in a HEADERS frame and as many CONTINUATION frames as it needs.
function headers(stream, fields, endStream = false) {
  const block = hpack(fields);
  const out = [];
  for (let off = 0; off < block.length || off === 0; off += 16384) {
    const last = off + 16384 >= block.length;
    const flags = (last ? END_HEADERS : 0) | (off === 0 && endStream ? END_STREAM : 0);
    out.push(frame(off === 0 ? HEADERS : CONTINUATION, flags, stream, block.subarray(off, off + 16384)));
    if (last) break;
  }
  return out;
}
const data = (stream, text, end = false) => frame(DATA, end ? END_STREAM : 0, stream, Buffer.from(text));
const u32 = (...v) => { const b = Buffer.alloc(4 * v.length); v.forEach((x, i) => b.writeUInt32BE(x, 4 * i)); return b; };

function h2Case(name, cleartextPort) {
  const ok = (s, extra) => headers(s, [[':status', '200'], ...extra]);
  switch (name) {
    case 'huge-length':
      return (io, s) => { io.writeAll([...ok(s, [['content-length', '1099511627776']]), data(s, 'abc')]); io.end(); };
    case 'huge-length-8g':
      return (io, s) => { io.writeAll([...ok(s, [['content-length', '8000000000']]), data(s, 'abc')]); io.end(); };
    case 'negative-length': return (io, s) => io.writeAll([...ok(s, [['content-length', '-1']]), data(s, 'abc', true)]);
    case 'duplicate-length':
      return (io, s) => io.writeAll([...ok(s, [['content-length', '3'], ['content-length', '3']]), data(s, 'abc', true)]);
    case 'conflicting-length':
      return (io, s) => io.writeAll([...ok(s, [['content-length', '5'], ['content-length', '11']]), data(s, 'hello world', true)]);
    case 'list-length': return (io, s) => io.writeAll([...ok(s, [['content-length', '5, 11']]), data(s, 'hello world', true)]);
    case 'not-http': return (io, s) => io.writeAll([...headers(s, [[':status', 'SIP']]), data(s, 'ok', true)]);
    case 'huge-head':
      return (io, s) => io.writeAll([...ok(s, Array(8 * 1024).fill(['x-filler', 'f'.repeat(1000)])), data(s, 'ok', true)]);
    case 'drip': return (io, s) => { io.writeAll(ok(s, [['content-length', '100']])); io.drip((c) => data(s, c)); };
    case 'cut-short': return (io, s) => { io.writeAll([...ok(s, [['content-length', '10']]), data(s, 'abc')]); io.end(); };
    case 'reset': return (io, s) => { io.writeAll([...ok(s, [['content-length', '10']]), data(s, 'abc')]); io.reset(); };
    case 'goaway':
      return (io, s) => { io.writeAll([...ok(s, [['content-length', '10']]), data(s, 'abc'), frame(GOAWAY, 0, 0, u32(s, 2))]); io.end(); };
    case 'rst-stream':
      return (io, s) => io.writeAll([...ok(s, [['content-length', '10']]), data(s, 'abc'), frame(RST_STREAM, 0, s, u32(2))]);
    case 'redirect-loop':
      return (io, s, target) => io.writeAll(headers(s, [[':status', '302'], ['location', target]], true));
    case 'to-cleartext':
      return (io, s, target) => io.writeAll(headers(s, [[':status', '302'],
        ['location', `http://api.orvanta.app:${cleartextPort}${target}`]], true));
    default: return null;
  }
}

// Frames from the client: the preface, SETTINGS (acknowledged), and HEADERS,
// each of which is a request answered by `respond`. The request's path is not
// decoded (HPACK with Huffman coding); a loop redirects to a fixed path.
function serveH2(io, respond) {
  let buf = Buffer.alloc(0);
  let preface = false;
  io.writeAll([frame(SETTINGS, 0, 0)]);
  io.tls.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    if (!preface) {
      if (buf.length < 24) return;
      buf = buf.subarray(24);
      preface = true;
    }
    while (buf.length >= 9) {
      const len = buf.readUIntBE(0, 3);
      if (buf.length < 9 + len) return;
      const type = buf[3], flags = buf[4], stream = buf.readUInt32BE(5) & 0x7fffffff;
      buf = buf.subarray(9 + len);
      if (type === SETTINGS && !(flags & ACK)) io.writeAll([frame(SETTINGS, ACK, 0)]);
      if (type === HEADERS) respond(io, stream, '/api/recordings/loop');
    }
  });
}

// --- Connections ------------------------------------------------------------

// The TLS socket over a raw TCP socket that can be reset.
function connection(raw, tlsSocket) {
  let dripTimer = null;
  let closed = false;
  const stop = () => { closed = true; if (dripTimer) clearInterval(dripTimer); };
  tlsSocket.on('close', stop);
  tlsSocket.on('error', stop);
  raw.on('error', stop);
  const io = {
    tls: tlsSocket,
    write: (b) => { if (!closed) tlsSocket.write(b); },
    end: (b) => { if (!closed) tlsSocket.end(b); },
    // Writes parts in order, waiting for the socket to drain.
    writeAll: (parts) => {
      let i = 0;
      const pump = () => {
        while (i < parts.length && !closed) {
          if (!tlsSocket.write(parts[i++])) return void tlsSocket.once('drain', pump);
        }
      };
      pump();
    },
    drip: (wrap = (c) => c) => {
      dripTimer = setInterval(() => io.write(wrap('x')), 1000);
    },
    reset: () => {
      // Let what was written reach the client, then abort the TCP connection.
      tlsSocket.write('', () => setTimeout(() => { stop(); raw.resetAndDestroy(); }, 50));
    },
  };
  return io;
}

export async function startHostile(dir, credentials) {
  const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
  const log = path.join(dir, 'cleartext.log');
  fs.writeFileSync(log, '');
  const cleartext = net.createServer((sock) => {
    fs.appendFileSync(log, 'connection\n');
    sock.on('error', () => {});
    sock.on('data', (d) => fs.appendFileSync(log, d.toString('latin1')));
  });
  const cleartextPort = await listen(cleartext);
  const context = tls.createSecureContext(credentials);
  const names = ['huge-length', 'huge-length-8g', 'negative-length', 'duplicate-length', 'conflicting-length',
    'list-length', 'broken-chunked', 'not-http', 'huge-head', 'drip', 'cut-short', 'reset', 'goaway',
    'rst-stream', 'redirect-loop', 'to-cleartext'];
  const ports = {};
  for (const name of names) {
    ports[name] = {};
    for (const [proto, make, serve] of [['h1', h1Case, serveH1], ['h2', h2Case, serveH2]]) {
      const respond = make(name, cleartextPort);
      if (!respond) continue;
      const server = net.createServer((raw) => {
        raw.on('error', () => {});
        const t = new tls.TLSSocket(raw, {
          isServer: true, secureContext: context, ALPNProtocols: [proto === 'h2' ? 'h2' : 'http/1.1'],
        });
        t.on('error', () => {});
        serve(connection(raw, t), respond);
      });
      ports[name][proto] = await listen(server);
    }
  }
  return { hostile: ports, cleartext: cleartextPort };
}
