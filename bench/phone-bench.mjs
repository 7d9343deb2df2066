// Run by bench/phone-bench.sh through orvanta-pagetest (never by ctest).
// Two Orvanta pages call each other through the test PBX, then two pages of
// headless Chromium do the same with the same phone module and SIP.js build.
// For each call: call → "established" at the caller; answer → the far end's
// tone heard at the callee and at the caller. Each side sends its own tone:
// Orvanta's caller is this runner's page (the devices below), its callee a
// page in a second runner with devices of its own; each Chromium is its own
// process with its own fake capture file. Orvanta's ends are heard at their
// speakers (raw samples over UDP), Chromium's in the page (Web Audio).
// runner: --audio-source "audiotestsrc is-live=true wave=sine volume=0.3 freq=700"
// runner: --audio-sink "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! udpsink host=127.0.0.1 port=47341 sync=true async=false"
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { openPage, trustCertificate, sleep } from "../tests/page/kit/harness.mjs";
import { peerPhonePage, udpSpeaker, toneSource } from "../tests/page/kit/phone.mjs";
import { startPbx } from "../tests/pbx/pbx.mjs";
import { launchChromium } from "../tests/media/chromium.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, "..");
const build = process.env.ORVANTA_BENCH_BUILD || path.join(source, "build");
const calls = Number(process.env.ORVANTA_BENCH_CALLS || 7);
const work = process.env.ORVANTA_BENCH_WORK || fs.mkdtempSync("/tmp/orvanta-phone-bench-");
const TONES = { caller: 700, callee: 1100 };
// Which engines to measure (both by default), e.g. "chromium" alone.
const engines = (process.env.ORVANTA_BENCH_ENGINES || "orvanta,chromium").split(",");
// ORVANTA_BENCH_TRACE=1 also prints where each call's time goes: the SIP
// messages, the peer connection's states and the first RTP packets each way,
// in ms after `call`, at each end (median over the calls).
const tracing = process.env.ORVANTA_BENCH_TRACE === "1";

const cleanups = [];
const cleanup = async () => {
  for (const f of cleanups.reverse()) await Promise.resolve().then(f).catch(() => {});
};

// ---- In-page driver, the same for both engines ------------------------------

// Creates the phone, registers, and prepares the measurement hooks.
async function pageSetUp(cfg, tracing) {
  const { Phone } = await import("/phone.js");
  const p = new Phone();
  const B = { p, marks: {}, autoAnswer: false, trace: null };
  window.B = B;
  // The trace of the call under way: the first time of each mark.
  const mark = (name) => {
    if (B.trace && !(name in B.trace)) B.trace[name] = Date.now();
  };
  if (tracing) {
    // Every peer connection the phone creates reports its states, and the
    // first RTP packets sent and received (its statistics, polled).
    const Base = window.RTCPeerConnection;
    window.RTCPeerConnection = class extends Base {
      constructor(...args) {
        super(...args);
        mark("pc created");
        this.addEventListener("icegatheringstatechange", () => this.iceGatheringState === "complete" && mark("gathering done"));
        this.addEventListener("iceconnectionstatechange", () =>
          ["connected", "completed"].includes(this.iceConnectionState) && mark("ICE connected"));
        this.addEventListener("connectionstatechange", () => this.connectionState === "connected" && mark("DTLS done"));
        const poll = setInterval(async () => {
          if (this.connectionState === "closed" || !B.trace) return clearInterval(poll);
          const stats = await this.getStats().catch(() => null);
          if (!stats) return;
          stats.forEach((r) => {
            if (r.type === "outbound-rtp" && r.packetsSent > 0) mark("first RTP out");
            if (r.type === "inbound-rtp" && r.packetsReceived > 0) mark("first RTP in");
          });
          if (B.trace && "first RTP out" in B.trace && "first RTP in" in B.trace) clearInterval(poll);
        }, 10);
      }
    };
  }
  p.on("incoming", () => {
    B.marks.incoming = Date.now();
    if (B.autoAnswer) {
      B.marks.answer = Date.now();
      mark("answer");
      p.answer().catch((e) => (B.error = String(e && e.message)));
    }
  });
  p.on("incoming", () => mark("incoming"));
  p.on("established", () => {
    mark("established");
    B.marks.established = Date.now();
    if (B.listenInPage) B.heard = B.listen(B.expect);
  });
  p.on("ended", () => (B.marks.ended = Date.now()));
  // Resolves with the wall-clock time the far end's tone is first heard in
  // the remote audio: its frequency bin stands well above the spectrum.
  B.listen = (freq) =>
    new Promise((resolve) => {
      const stream = p.remoteAudio.srcObject;
      if (!B.ctx) B.ctx = new AudioContext();
      const ctx = B.ctx;
      const src = ctx.createMediaStreamSource(stream);
      const an = ctx.createAnalyser();
      an.fftSize = 2048;
      an.smoothingTimeConstant = 0;
      src.connect(an);
      const data = new Float32Array(an.frequencyBinCount);
      const bin = Math.round(freq / (ctx.sampleRate / an.fftSize));
      const iv = setInterval(() => {
        an.getFloatFrequencyData(data);
        const peak = Math.max(data[bin - 1], data[bin], data[bin + 1]);
        const sorted = Array.from(data).sort((x, y) => x - y);
        const median = sorted[sorted.length >> 1];
        if (peak > -60 && peak - median > 25) {
          clearInterval(iv);
          src.disconnect();
          resolve(Date.now());
        }
      }, 5);
      setTimeout(() => {
        clearInterval(iv);
        resolve(null);
      }, 15000);
    });
  await p.start(cfg);
  const t0 = Date.now();
  while (p.state !== "registered") {
    if (Date.now() - t0 > 10000) throw new Error("not registered");
    await new Promise((r) => setTimeout(r, 20));
  }
  if (tracing) {
    // SIP messages of the call as they leave and arrive.
    const sip = (text, dir) => {
      const first = String(text).slice(0, 40);
      const cseq = /\r\nCSeq:\s*\d+\s+(\w+)/i.exec(String(text));
      if (/^INVITE /.test(first)) mark("INVITE " + dir);
      else if (/^ACK /.test(first)) mark("ACK " + dir);
      else if (/^SIP\/2.0 18\d/.test(first)) mark("18x " + dir);
      else if (/^SIP\/2.0 200/.test(first) && cseq && cseq[1] === "INVITE") mark("200 " + dir);
    };
    const t = p.ua.transport;
    const send = t.send.bind(t);
    t.send = (m) => (sip(m, "out"), send(m));
    const onMessage = t.onMessage;
    t.onMessage = (m) => (sip(m, "in"), onMessage(m));
  }
  return true;
}

// ---- Engines -----------------------------------------------------------------

// An Orvanta window of this runner.
async function orvantaPage() {
  const page = await openPage();
  cleanups.push(() => page.close());
  return page;
}

// An Orvanta window in a second runner, with a microphone and speaker of its own.
async function orvantaPeerPage(tone, speaker, pbx) {
  const page = await peerPhonePage({}, [
    "--audio-source", toneSource(tone),
    "--audio-sink", speaker.fragment(),
    "--webview-cert", `${pbx.domain}=${pbx.certFile}`,
  ]);
  cleanups.push(() => page.close());
  return page;
}

// A page of its own headless Chromium (tests/media/chromium.mjs) sending
// `tone`, with the phone module and SIP.js as built on its loopback origin.
async function chromiumPage(tone, spki) {
  const script = (file) => ({ type: "text/javascript", file });
  const browser = await launchChromium({
    toneHz: tone,
    files: {
      "/phone.js": script(path.join(source, "web", "phone.js")),
      "/api.js": script(path.join(source, "web", "api.js")),
      "/demo.js": script(path.join(source, "web", "demo.js")),
      "/vendor/sip.min.js": script(path.join(build, "webgen", "vendor", "sip.min.js")),
    },
    args: ["--mute-audio=false", `--ignore-certificate-errors-spki-list=${spki}`, "--host-resolver-rules=MAP sip.orvanta.app 127.0.0.1"],
  });
  cleanups.push(() => browser.close());
  const page = await browser.newPage();
  return { eval: page.evaluate };
}

// ---- Measurement --------------------------------------------------------------

// `hear.caller()` / `hear.callee()` resolve with the time the far end's tone is
// first heard at that end; without them each page listens for itself.
async function measure(name, caller, callee, callerUser, calleeUser, pbx, hear) {
  await caller.eval(pageSetUp, pbx.sipConfig(callerUser), tracing);
  await callee.eval(pageSetUp, pbx.sipConfig(calleeUser), tracing);
  const inPage = !hear.caller;
  const inPageHeard = (page) =>
    page.eval(async () => {
      const t0 = Date.now();
      while (!window.B.heard && Date.now() - t0 < 15000) await new Promise((r) => setTimeout(r, 10));
      return window.B.heard ? await window.B.heard : null;
    });
  const out = { established: [], calleeAudio: [], callerAudio: [], trace: { caller: [], callee: [] } };
  for (let i = 0; i < calls; i++) {
    await callee.eval((freq, listenInPage, tracing) => {
      Object.assign(window.B, { marks: {}, autoAnswer: true, expect: freq, heard: null, error: null, listenInPage });
      window.B.trace = tracing ? {} : null;
    }, TONES.caller, inPage, tracing);
    await caller.eval((freq, listenInPage, tracing) => {
      Object.assign(window.B, { marks: {}, autoAnswer: false, expect: freq, heard: null, error: null, listenInPage });
      window.B.trace = tracing ? {} : null;
    }, TONES.callee, inPage, tracing);
    const heard = inPage ? null : [hear.caller().catch(() => null), hear.callee().catch(() => null)];
    const t0 = await caller.eval(async (number) => {
      const t = Date.now();
      await window.B.p.call(number);
      return t;
    }, calleeUser);
    const [atCaller, atCallee] = inPage ? [await inPageHeard(caller), await inPageHeard(callee)] : await Promise.all(heard);
    const marks = await caller.eval(() => window.B.marks);
    const calleeMarks = await callee.eval(() => ({ ...window.B.marks, error: window.B.error }));
    if (!atCaller || !atCallee || !marks.established) {
      throw new Error(`${name}: call ${i + 1}: no audio (caller ${atCaller}, callee ${atCallee}, ${JSON.stringify(calleeMarks)})`);
    }
    out.established.push(marks.established - t0);
    out.calleeAudio.push(atCallee - calleeMarks.answer);
    out.callerAudio.push(atCaller - calleeMarks.answer);
    if (tracing) {
      const since = (tr, extra) => Object.fromEntries(Object.entries({ ...tr, ...extra }).map(([k, v]) => [k, v - t0]));
      out.trace.caller.push(since(await caller.eval(() => window.B.trace), { "audio heard": atCaller }));
      out.trace.callee.push(since(await callee.eval(() => window.B.trace), { "audio heard": atCallee }));
    }
    await caller.eval(() => window.B.p.hangup());
    await callee.eval(async () => {
      const t0 = Date.now();
      while (window.B.p.session && Date.now() - t0 < 5000) await new Promise((r) => setTimeout(r, 10));
    });
    await sleep(500);
  }
  await caller.eval(() => window.B.p.stop());
  await callee.eval(() => window.B.p.stop());
  return out;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

try {
  const pbx = await startPbx({ users: { 2001: "bench-1", 2002: "bench-2", 2003: "bench-3", 2004: "bench-4" }, tmp: work });
  cleanups.push(() => pbx.stop());
  const spki = crypto
    .createHash("sha256")
    .update(new crypto.X509Certificate(pbx.certPem).publicKey.export({ type: "spki", format: "der" }))
    .digest("base64");

  const results = {};
  if (engines.includes("orvanta")) {
    await trustCertificate(pbx.domain, pbx.certPem);
    const callerSpeaker = await udpSpeaker(47341);
    const calleeSpeaker = await udpSpeaker();
    cleanups.push(() => callerSpeaker.close(), () => calleeSpeaker.close());
    const oa = await orvantaPage();
    const ob = await orvantaPeerPage(TONES.callee, calleeSpeaker, pbx);
    results.Orvanta = await measure("Orvanta", oa, ob, "2001", "2002", pbx, {
      // Over the last 10 ms: Chromium's analyser (2048 samples, 43 ms) fires as
      // soon as the tone's first milliseconds stand out of the silence in its
      // window, not once the tone fills it, as 43 ms here required.
      caller: () => {
        callerSpeaker.clear();
        return callerSpeaker.waitHears(TONES.callee, 15000, 10);
      },
      callee: () => {
        calleeSpeaker.clear();
        return calleeSpeaker.waitHears(TONES.caller, 15000, 10);
      },
    });
  }
  if (engines.includes("chromium")) {
    const ca = await chromiumPage(TONES.caller, spki);
    const cb = await chromiumPage(TONES.callee, spki);
    results.Chromium = await measure("Chromium", ca, cb, "2003", "2004", pbx, {});
  }

  const rows = [
    ["call to established (caller)", "established"],
    ["answer to audio at the callee", "calleeAudio"],
    ["answer to audio at the caller", "callerAudio"],
  ];
  console.log(`phone set-up, median of ${calls} calls through the test PBX:`);
  for (const [label, key] of rows) {
    const o = results.Orvanta && median(results.Orvanta[key]);
    const c = results.Chromium && median(results.Chromium[key]);
    const ratio = o !== undefined && c !== undefined ? `, ratio ${(o / c).toFixed(2)}` : "";
    console.log(`  ${label}: Orvanta ${o ?? "-"} ms, Chromium ${c ?? "-"} ms${ratio}`);
  }
  if (tracing) {
    for (const [engine, r] of Object.entries(results))
      for (const end of ["caller", "callee"]) {
        const names = [...new Set(r.trace[end].flatMap((t) => Object.keys(t)))];
        const rows = names
          .map((n) => [n, median(r.trace[end].map((t) => t[n]).filter((v) => v !== undefined))])
          .sort((a, b) => a[1] - b[1]);
        console.log(`  trace, ${engine} ${end} (ms after call, median): ` + rows.map(([n, v]) => `${n} ${v}`).join(", "));
        const first = Object.entries(r.trace[end][0]).sort((a, b) => a[1] - b[1]);
        console.log(`  trace, ${engine} ${end}, first call: ` + first.map(([n, v]) => `${n} ${v}`).join(", "));
      }
  }
  for (const r of Object.values(results)) delete r.trace;
  console.log("  all (ms): " + JSON.stringify(results));
} catch (e) {
  console.error("phone bench failed: " + (e && e.stack ? e.stack : e));
  process.exitCode = 1;
} finally {
  await cleanup();
}
