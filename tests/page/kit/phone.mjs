// Shared pieces of the softphone's page tests: a page holding one Phone (the
// real module from the asset table), its recorded events, and optional test
// doubles that tests choose case by case:
//   clock: "manual"  the reconnect timer is armed but fires only on fire()
//   media: "stub"    a session description handler that offers a fixed SDP
//                    and has no peer connection (signalling tests only)
//   mic:   "fake"    getUserMedia gives an empty stream
//          "refuse"  getUserMedia fails as a refused permission does
//          "gate"    getUserMedia waits until the test calls T.releaseMic()
//   check: { everyMs, answerMs }  times the phone's connection check
import { spawn } from "node:child_process";
import dgram from "node:dgram";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { openPage, remotePage, sleep, trustCertificate } from "./harness.mjs";
import { FakeService, reply, servicePage } from "./service.mjs";
import { startPbx } from "../../pbx/pbx.mjs";
import { RATE, rms, sinkFragment, toneShare, toneSource } from "../../media/tone.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// Runs in the page: window.StubMedia, a session description handler that
// offers a fixed SDP and has no peer connection (signalling tests only).
export function defineStubMedia() {
  const SDP = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 9 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";
  window.StubMedia = class StubMedia {
    close() {}
    async getDescription(options, modifiers = []) {
      let d = { type: "offer", sdp: SDP };
      for (const m of modifiers) d = await m(d);
      return { body: d.sdp, contentType: "application/sdp" };
    }
    hasDescription(contentType) {
      return contentType === "application/sdp";
    }
    async setDescription() {}
    async rollbackDescription() {}
    sendDtmf() {
      return false;
    }
  };
  return true;
}

// Runs in the page: creates window.T with the phone and its recorders.
async function setUp(opts) {
  const { Phone, MESSAGES, ICE_GATHERING_TIMEOUT_MS, ICE_SERVERS, holdModifier } = await import("/phone.js");
  const T = {
    events: [],
    armed: [],
    pending: null,
    MESSAGES,
    ICE_GATHERING_TIMEOUT_MS,
    ICE_SERVERS,
    holdModifier,
    getUserMediaCalls: 0,
  };
  window.T = T;
  // Replaces the capture request, wherever the page's own layer put it.
  T.setGetUserMedia = (fn) => {
    Object.defineProperty(navigator.mediaDevices, "getUserMedia", { configurable: true, writable: true, value: fn });
    Object.defineProperty(MediaDevices.prototype, "getUserMedia", { configurable: true, writable: true, value: fn });
  };
  const options = {};
  if (opts.check) {
    options.checkEveryMs = opts.check.everyMs;
    options.checkAnswerMs = opts.check.answerMs;
  }
  if (opts.clock === "manual") {
    options.timers = {
      set(fn, ms) {
        const handle = { fn, ms };
        T.armed.push(ms);
        T.pending = handle;
        return handle;
      },
      clear(handle) {
        if (T.pending === handle) T.pending = null;
      },
    };
    T.fire = () => {
      const h = T.pending;
      if (!h) throw new Error("no reconnect is armed");
      T.pending = null;
      h.fn();
    };
  }
  if (opts.media === "stub") options.sessionDescriptionHandlerFactory = () => new window.StubMedia();
  if (opts.mic) {
    // T.micMode may be changed by a test: "fake", "refuse", or "gate" (the
    // request waits until T.releaseMic()).
    T.micMode = opts.mic;
    T.micGate = [];
    T.releaseMic = () => {
      for (const r of T.micGate.splice(0)) r();
    };
    T.setGetUserMedia(async () => {
      T.getUserMediaCalls++;
      if (T.micMode === "gate") await new Promise((r) => T.micGate.push(r));
      if (T.micMode === "refuse") throw new DOMException("Permission denied", "NotAllowedError");
      return new MediaStream();
    });
  }
  const phone = new Phone(options);
  T.phone = phone;
  for (const name of ["state", "incoming", "outgoing", "established", "ended"]) {
    phone.on(name, (detail) => T.events.push(detail === undefined || detail === null ? [name] : [name, detail]));
  }
  // Runs an operation of the phone and reports how it settled.
  T.run = async (op, ...args) => {
    try {
      const value = await phone[op](...args);
      return { ok: true, value: value === undefined ? null : value };
    } catch (e) {
      return { ok: false, error: e && e.message !== undefined ? e.message : String(e) };
    }
  };
  return true;
}

// Opens a window with a fresh Phone. Returns the page with helpers:
//   run(op, ...args)   → { ok, value } or { ok: false, error }
//   events()           the events so far, [name, detail] each
//   state()            phone.state
//   waitState(s)       until phone.state is s
//   waitEvent(name, n) until the n-th event of that name (default 1)
export async function phonePage(opts = {}) {
  return prepare(await openPage(), opts);
}

// A fresh Phone in `page`, and the page's phone helpers.
async function prepare(page, opts) {
  await page.eval(defineStubMedia);
  await page.eval(setUp, opts);
  return decorate(page);
}

function decorate(page) {
  page.run = (op, ...args) => page.eval((o, a) => window.T.run(o, ...a), op, args);
  page.events = () => page.eval(() => window.T.events);
  page.clearEvents = () => page.eval(() => (window.T.events = []).length);
  page.state = () => page.eval(() => window.T.phone.state);
  page.waitState = (s, timeoutMs = 10000) => page.waitFor((want) => window.T.phone.state === want, timeoutMs, s);
  page.waitEvent = (name, n = 1, timeoutMs = 10000) =>
    page.waitFor((nm, k) => window.T.events.filter((e) => e[0] === nm).length >= k, timeoutMs, name, n);
  page.armed = () => page.eval(() => window.T.armed);
  page.fire = () => page.eval(() => window.T.fire());
  page.hasPending = () => page.eval(() => window.T.pending !== null);
  page.flags = () =>
    page.eval(() => {
      const p = window.T.phone;
      return { session: !!p.session, incoming: p.incoming, muted: p.muted, held: p.held, state: p.state };
    });
  return page;
}

// The app against the test PBX: a window on the page whose service gives the
// signed-in agent (ag-1) the PBX's extension 1001 (password "agent-pw"), not yet
// signed in. `users` are the PBX's other extensions. The caller stops the PBX.
export async function appOnPbx(users) {
  const pbx = await startPbx({ users: { 1001: "agent-pw", ...users } });
  await trustCertificate(pbx.domain, pbx.certPem);
  const service = new FakeService();
  service.on("GET", /^\/api\/agents\/ag-1\/sip-config$/, () => reply(200, pbx.sipConfig("1001")));
  const app = await servicePage(service);
  return { pbx, service, app };
}

// Starts the phone of `page` with `cfg` and waits until it is registered.
export async function register(page, cfg) {
  const r = await page.run("start", cfg);
  if (!r.ok) throw new Error("start failed: " + r.error);
  await page.waitState("registered");
}

// A phone page in a second runner process, with a microphone and a speaker of
// its own: `runnerArgs` are its runner options (e.g. --audio-source, and
// --audio-sink from a udpSpeaker()), `env` more environment for it (say, the
// sound server to use). Offers what phonePage offers; close() ends that process.
export async function peerPhonePage(opts = {}, runnerArgs = [], env = {}) {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  // This test runs under the runner: start another of the same.
  const runner = fs.readlinkSync(`/proc/${process.ppid}/exe`);
  // setpriv ends that runner with this process, whatever ends it.
  const child = spawn("setpriv", ["--pdeathsig", "KILL", "--", runner, ...runnerArgs, path.join(here, "phone-peer.mjs")], {
    env: { ...process.env, ...env, ORVANTA_PEER_PORT: String(server.address().port) },
    // fd 3 of this process is its own runner's: the child must not hold it.
    stdio: ["ignore", "inherit", "inherit", "ignore"],
  });
  const exited = new Promise((r) => child.once("exit", r));
  const sock = await Promise.race([
    new Promise((r) => server.once("connection", r)),
    exited.then(() => {
      throw new Error("the peer runner ended before its page was up");
    }),
  ]);
  server.close();
  const page = remotePage(sock);
  // Closing the page hangs up, which ends the peer's runner.
  page.close = async () => {
    sock.end();
    const t = setTimeout(() => child.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(t);
  };
  return prepare(page, opts);
}

// A speaker for the media engine: its sink fragment sends the far end's audio
// here as raw 8 kHz samples, where a Goertzel filter tells which tone plays.
// `port` 0 picks a free one; a fixed port serves a sink named on a runner line.
export async function udpSpeaker(port = 0) {
  const sock = dgram.createSocket("udp4");
  await new Promise((r) => sock.bind(port, "127.0.0.1", r));
  let samples = [];
  let total = 0;
  let lastAt = 0;
  sock.on("message", (m) => {
    lastAt = Date.now();
    const n = m.length >> 1;
    const chunk = new Int16Array(n);
    for (let i = 0; i < n; i++) chunk[i] = m.readInt16LE(i * 2);
    samples.push(chunk);
    total += n;
    // Keep about five seconds.
    while (total - samples[0].length > RATE * 5) total -= samples.shift().length;
  });
  const last = (n) => {
    const out = new Int16Array(Math.min(n, total));
    let at = out.length;
    for (let i = samples.length - 1; i >= 0 && at > 0; i--) {
      const c = samples[i];
      const take = Math.min(at, c.length);
      out.set(c.subarray(c.length - take), at - take);
      at -= take;
    }
    return out;
  };
  const speaker = {
    fragment: () => sinkFragment(sock.address().port),
    // Whether audio still arrives and its last `ms` (default 100) carry `freq` audibly.
    hears(freq, ms = 100) {
      const n = Math.round((RATE * ms) / 1000);
      const s = last(n);
      return Date.now() - lastAt < 300 && s.length === n && rms(s) > 300 && toneShare(s, freq) > 0.5;
    },
    // Whether nothing arrives any more, or only (near) silence.
    silent() {
      return Date.now() - lastAt >= 300 || rms(last(RATE / 10)) < 100;
    },
    clear() {
      samples = [];
      total = 0;
    },
    // The last `ms` received, as samples.
    last: (ms) => last(Math.round((RATE * ms) / 1000)),
    // Resolves with Date.now() when `freq` is first heard (over `ms`); rejects after timeoutMs.
    async waitHears(freq, timeoutMs = 10000, ms = 100) {
      const end = Date.now() + timeoutMs;
      while (!speaker.hears(freq, ms)) {
        if (Date.now() > end) throw new Error(`no ${freq} Hz tone within ${timeoutMs} ms`);
        await sleep(5);
      }
      return Date.now();
    },
    close: () => sock.close(),
  };
  return speaker;
}

// A microphone for the media engine: a steady sine tone.
export { toneSource };
