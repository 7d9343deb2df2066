// The test PBX: Kamailio from Debian as registrar and proxy, SIP over secure
// WebSocket, digest authentication against fixed test users. Everything it
// needs lives in a fresh temporary directory (configuration, certificate,
// tables, pid file, runtime files), removed by stop(); the machine's own
// Kamailio files and service are never touched.
//
//   const pbx = await startPbx({ users: { 1001: "pw1", 1002: "pw2" } });
//   pbx.wsUrl                        "wss://sip.orvanta.app/ws"
//   pbx.sipConfig("1001")            the SIP configuration the service would send
//   pbx.certPem                      the server certificate the web view must accept
//   await pbx.waitForMessage((m) => m.method === "INVITE")
//   await pbx.kill(); await pbx.restart(); await pbx.stop();
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import tls from "node:tls";
import { fileURLToPath } from "node:url";
import { onLines } from "../page/kit/lines.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const live = new Set();

// Whatever happens to the test, no Kamailio outlives it.
process.on("exit", () => {
  for (const p of live) p.killNow();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A free port on `host` for a protocol ("tcp" or "udp"), chosen by the kernel.
async function freePort(host, proto) {
  if (proto === "udp") {
    const dgram = await import("node:dgram");
    const s = dgram.createSocket("udp4");
    await new Promise((resolve, reject) => s.bind(0, host, resolve).once("error", reject));
    const { port } = s.address();
    s.close();
    return port;
  }
  const s = net.createServer();
  await new Promise((resolve, reject) => s.listen(0, host, resolve).once("error", reject));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// db_text escapes its column separator and line ends.
const dbText = (v) => String(v).replace(/\\/g, "\\\\").replace(/:/g, "\\:").replace(/\n/g, "\\n");

function checkUsers(users) {
  const out = Object.entries(users).map(([u, p]) => [String(u), String(p)]);
  if (!out.length) throw new Error("startPbx: at least one user");
  for (const [u, p] of out) {
    if (!/^[A-Za-z0-9._~+-]+$/.test(u)) throw new Error(`startPbx: user name ${JSON.stringify(u)} is not a plain SIP user`);
    if (!p) throw new Error(`startPbx: user ${u} has an empty password`);
  }
  return out;
}

// One parsed SIP message of the trace.
function parseMessage(proto, source, text) {
  const split = text.indexOf("\r\n\r\n");
  const head = split < 0 ? text : text.slice(0, split);
  const body = split < 0 ? "" : text.slice(split + 4);
  const [start, ...lines] = head.split("\r\n");
  const headers = [];
  for (const line of lines) {
    if (/^[ \t]/.test(line) && headers.length) headers[headers.length - 1][1] += " " + line.trim();
    else {
      const c = line.indexOf(":");
      if (c > 0) headers.push([line.slice(0, c).trim().toLowerCase(), line.slice(c + 1).trim()]);
    }
  }
  const compact = { i: "call-id", m: "contact", e: "content-encoding", l: "content-length", c: "content-type", f: "from", s: "subject", k: "supported", t: "to", v: "via" };
  for (const h of headers) if (compact[h[0]]) h[0] = compact[h[0]];
  const header = (name) => {
    const h = headers.find(([n]) => n === name.toLowerCase());
    return h ? h[1] : undefined;
  };
  const msg = { proto, source, start, headers, header, body, text };
  let m;
  if ((m = /^SIP\/2\.0 (\d{3}) ?(.*)$/.exec(start))) {
    msg.status = Number(m[1]);
    msg.reason = m[2];
  } else if ((m = /^([A-Z]+) (\S+) SIP\/2\.0$/.exec(start))) {
    msg.method = m[1];
    msg.uri = m[2];
  }
  const cseq = /^(\d+)\s+([A-Z]+)/.exec(header("cseq") || "");
  if (cseq) msg.cseq = { seq: Number(cseq[1]), method: cseq[2] };
  msg.callId = header("call-id");
  const user = (v) => {
    const u = /sips?:([^@;>]+)@/.exec(v || "");
    return u ? decodeURIComponent(u[1]) : undefined;
  };
  msg.fromUser = user(header("from"));
  msg.toUser = user(header("to"));
  return msg;
}

class Pbx {
  constructor(opts) {
    this.users = checkUsers(opts.users);
    this.domain = opts.domain;
    this.host = opts.host;
    this.port = opts.port;
    this.udpHost = opts.udpHost;
    this.udpPort = opts.udpPort;
    this.dir = fs.mkdtempSync(path.join(opts.tmp || os.tmpdir(), "orvanta-pbx-"));
    this.wsUrl = `wss://${this.domain}${this.port === 443 ? "" : ":" + this.port}/ws`;
    this.proc = null;
    this.logText = "";
    this.trace = [];
    this.traceWaiters = new Set();
    this.removed = false;
  }

  setup() {
    execFileSync(path.join(here, "make-cert.sh"), [path.join(this.dir, "pki"), this.domain], { stdio: ["ignore", "ignore", "pipe"] });
    this.certFile = path.join(this.dir, "pki", "server.pem");
    this.caFile = path.join(this.dir, "pki", "ca.pem");
    this.certPem = fs.readFileSync(this.certFile, "utf8");
    this.caPem = fs.readFileSync(this.caFile, "utf8");
    fs.writeFileSync(
      path.join(this.dir, "tls.cfg"),
      [
        "[server:default]",
        "method = TLSv1.2+",
        "verify_certificate = no",
        "require_certificate = no",
        `private_key = ${path.join(this.dir, "pki", "server.key")}`,
        `certificate = ${this.certFile}`,
        "",
        "[client:default]",
        "method = TLSv1.2+",
        "verify_certificate = no",
        "require_certificate = no",
        "",
      ].join("\n"),
    );
    const db = path.join(this.dir, "db");
    fs.mkdirSync(db);
    fs.writeFileSync(path.join(db, "version"), "id(int,auto) table_name(string) table_version(int) \n0:subscriber:7\n");
    fs.writeFileSync(
      path.join(db, "subscriber"),
      "id(int,auto) username(string) domain(string) password(string) ha1(string,null) ha1b(string,null) \n" +
        this.users.map(([u, p], i) => `${i + 1}:${dbText(u)}:${dbText(this.domain)}:${dbText(p)}:::\n`).join(""),
    );
    fs.mkdirSync(path.join(this.dir, "run"));
  }

  // Starts Kamailio and waits until its TLS listener completes a handshake
  // that verifies against the test CA.
  async start() {
    if (this.proc) throw new Error("the test PBX is already running");
    const env = {
      PATH: process.env.PATH,
      PBX_WSS: `tls:${this.host}:${this.port}`,
      PBX_UDP: `udp:${this.udpHost}:${this.udpPort}`,
      PBX_ALIAS: this.domain,
      PBX_TLS_CFG: path.join(this.dir, "tls.cfg"),
      PBX_DB_URL: "text://" + path.join(this.dir, "db"),
    };
    const args = ["-f", path.join(here, "kamailio.cfg"), "-DD", "-E", "-m", "48", "-M", "8",
      "-P", path.join(this.dir, "kamailio.pid"), "-Y", path.join(this.dir, "run"), "-a", "no"];
    // setpriv ties the main process to this node process: it is killed if node dies.
    const proc = spawn("setpriv", ["--pdeathsig", "KILL", "--", "kamailio", ...args], {
      env,
      cwd: this.dir,
      detached: true,
      stdio: ["ignore", "pipe", "pipe"],
    });
    const entry = {
      proc,
      exited: new Promise((resolve) => proc.once("exit", (code, signal) => resolve({ code, signal }))),
      killNow: () => {
        try {
          process.kill(-proc.pid, "SIGKILL");
        } catch {
          // already gone
        }
      },
    };
    this.proc = entry;
    live.add(entry);
    entry.exited.then(() => live.delete(entry));
    // Each stream keeps its own partial line.
    onLines(proc.stdout, (line) => this.onLine(line));
    onLines(proc.stderr, (line) => this.onLine(line));

    const deadline = Date.now() + 15000;
    let exited = null;
    entry.exited.then((e) => (exited = e));
    for (;;) {
      if (exited) throw new Error(`the test PBX exited at start (${JSON.stringify(exited)}):\n${this.log()}`);
      if (await this.handshake()) return;
      if (Date.now() > deadline) {
        await this.kill();
        throw new Error(`the test PBX did not come up within 15 s:\n${this.log()}`);
      }
      await sleep(100);
    }
  }

  handshake() {
    return new Promise((resolve) => {
      const s = tls.connect({ host: this.host, port: this.port, servername: this.domain, ca: this.caPem, timeout: 1000 });
      const done = (ok) => {
        s.destroy();
        resolve(ok);
      };
      s.once("secureConnect", () => done(s.authorized));
      s.once("error", () => done(false));
      s.once("timeout", () => done(false));
    });
  }

  onLine(line) {
    const m = /TRACE (\S+) (\S+) ([0-9a-fA-F]+)\s*$/.exec(line);
    if (!m) {
      this.logText += line + "\n";
      return;
    }
    const msg = parseMessage(m[1], m[2], Buffer.from(m[3], "hex").toString("utf8"));
    msg.index = this.trace.length;
    msg.at = Date.now();
    this.trace.push(msg);
    this.logText += `SIP ${m[1]} ${m[2]} ${msg.start}\n`;
    for (const w of this.traceWaiters) w();
  }

  // Kamailio's own log (warnings, errors), with one line per traced SIP message.
  log() {
    return this.logText;
  }

  // Every SIP message that reached the proxy so far, in order, parsed:
  // { method, uri | status, reason; header(name), headers, body, text, cseq,
  //   callId, fromUser, toUser, proto, source, index, at (Date.now() when
  //   the log line reached node) }.
  messages(filter) {
    return filter ? this.trace.filter(filter) : this.trace.slice();
  }

  // Index to pass to waitForMessage so only later messages count.
  mark() {
    return this.trace.length;
  }

  // Resolves once no SIP message has come in for `ms`: what was on its way
  // (the log reaches node a little after the message) is then in messages().
  async settled(ms = 150) {
    for (;;) {
      const n = this.trace.length;
      await sleep(ms);
      if (this.trace.length === n) return;
    }
  }

  // Resolves with the first message (from index `since` on) that satisfies
  // `pred`; rejects after `timeoutMs`.
  waitForMessage(pred, { since = 0, timeoutMs = 10000 } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        for (let i = since; i < this.trace.length; i++) {
          if (pred(this.trace[i])) {
            cleanup();
            resolve(this.trace[i]);
            return true;
          }
        }
        return false;
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error(`no such SIP message within ${timeoutMs} ms; seen:\n` +
          this.trace.slice(since).map((m) => "  " + m.start + " (" + (m.cseq ? m.cseq.method : "") + ")").join("\n")));
      }, timeoutMs);
      const cleanup = () => {
        clearTimeout(timer);
        this.traceWaiters.delete(check);
      };
      if (!check()) this.traceWaiters.add(check);
    });
  }

  // Graceful stop (SIGTERM to the whole process group), then the directory goes.
  async stop() {
    await this.halt("SIGTERM");
    if (!this.removed) {
      this.removed = true;
      fs.rmSync(this.dir, { recursive: true, force: true });
    }
  }

  // The PBX dies at once, as on a crash: every connection drops.
  async kill() {
    await this.halt("SIGKILL");
  }

  // The PBX stops answering while its sockets stay open, as behind a path
  // that drops every packet: nothing is closed or reset. thaw() lets it go on.
  freeze() {
    if (this.proc) process.kill(-this.proc.proc.pid, "SIGSTOP");
  }

  thaw() {
    if (this.proc) process.kill(-this.proc.proc.pid, "SIGCONT");
  }

  // Starts again after kill() with the same ports, users and certificate.
  async restart() {
    await this.halt("SIGKILL");
    await this.start();
  }

  async halt(signal) {
    const entry = this.proc;
    if (!entry) return;
    this.proc = null;
    try {
      process.kill(-entry.proc.pid, signal);
      // A frozen PBX acts on the signal only once it runs again.
      if (signal !== "SIGKILL") process.kill(-entry.proc.pid, "SIGCONT");
    } catch {
      // already gone
    }
    const t = setTimeout(entry.killNow, 5000);
    await entry.exited;
    clearTimeout(t);
    // The children must be gone too before the ports are reused.
    for (let i = 0; i < 100; i++) {
      try {
        process.kill(-entry.proc.pid, 0);
      } catch {
        return;
      }
      if (i === 50) entry.killNow();
      await sleep(20);
    }
  }

  get running() {
    return !!this.proc;
  }

  // The SIP configuration the service would hand the page for `user`.
  sipConfig(user, extra = {}) {
    const found = this.users.find(([u]) => u === String(user));
    if (!found) throw new Error(`no test user ${user}`);
    return { pbxType: "ASTERISK_ARI", wsUrl: this.wsUrl, username: found[0], password: found[1], extension: found[0], ...extra };
  }
}

// Starts a test PBX. Options:
//   users    { name: password, ... }   required
//   domain   SIP domain and certificate name, default "sip.orvanta.app"
//   host     address of the secure WebSocket listener, default "127.0.0.1"
//   port     its port, default 443 (the page's content policy admits the
//            default port only; binding it needs root or a private namespace)
//   udpPort  plain SIP over UDP on udpHost (default 127.0.0.1), default a free port
//   tmp      parent of the temporary directory, default the system's
export async function startPbx(options = {}) {
  const opts = {
    users: options.users || {},
    domain: options.domain || "sip.orvanta.app",
    host: options.host || "127.0.0.1",
    port: options.port ?? 443,
    udpHost: options.udpHost || "127.0.0.1",
    tmp: options.tmp,
  };
  opts.udpPort = options.udpPort || (await freePort(opts.udpHost, "udp"));
  const pbx = new Pbx(opts);
  try {
    pbx.setup();
    await pbx.start();
  } catch (e) {
    await pbx.stop().catch(() => {});
    throw e;
  }
  return pbx;
}
