// Renegotiation against an independent WebRTC peer: a stock SIP.js page in
// Debian's headless Chromium (the same SIP.js build as the phone's) calls and
// is called by the phone through the test PBX. The far end re-offers (as
// session timers, hold, ICE restarts and codec changes do), refuses a hold,
// and reads the phone's RFC 4733 packets through an encoded-frame transform.
// Every description the phone sends is checked on the wire: its own o=
// session id, a version one higher per new description, the DTLS role first
// agreed, ICE credentials of its own. All the while, the test listens for
// UPnP gateway discovery (SSDP searches) on every local interface.
// Orvanta's microphone is a 500 Hz tone, Chromium's a 1100 Hz one (both clear
// of the keypad frequencies).
// runner: --audio-source "audiotestsrc is-live=true wave=sine volume=0.3 freq=500"
// runner: --audio-sink "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! udpsink host=127.0.0.1 port=47361 sync=true async=false"
import { test, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import dgram from "node:dgram";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { trustCertificate, sleep } from "./kit/harness.mjs";
import { phonePage, register, udpSpeaker } from "./kit/phone.mjs";
import { launchChromium } from "../media/chromium.mjs";
import { startPbx } from "../pbx/pbx.mjs";

const ORVANTA_HZ = 500;
const CHROMIUM_HZ = 1100;
const ME = "1001";
const FAR = "1002";

const pbx = await startPbx({ users: { [ME]: "alpha-pw", [FAR]: "bravo-pw" } });
after(() => pbx.stop());
await trustCertificate(pbx.domain, pbx.certPem);

// SSDP searches for an Internet gateway (what an ICE agent's UPnP sends), on
// every interface of the test namespace: multicast loops back to listeners.
const ssdp = dgram.createSocket({ type: "udp4", reuseAddr: true });
await new Promise((r) => ssdp.bind(1900, r));
for (const a of Object.values(os.networkInterfaces()).flat())
  if (a.family === "IPv4") ssdp.addMembership("239.255.255.250", a.address);
const gatewaySearches = [];
ssdp.on("message", (m, from) => {
  const text = m.toString();
  if (/^M-SEARCH/i.test(text) && /InternetGatewayDevice|WANIPConnection|WANPPPConnection/i.test(text))
    gatewaySearches.push(`${from.address}: ${text.split("\r\n").find((l) => /^ST:/i.test(l))}`);
});
after(() => ssdp.close());

const hear = await udpSpeaker(47361);
after(() => hear.close());

// The runner is build/tests/orvanta-pagetest: SIP.js as built sits in build/webgen.
const build = path.dirname(path.dirname(fs.readlinkSync(`/proc/${process.ppid}/exe`)));
const spki = crypto
  .createHash("sha256")
  .update(new crypto.X509Certificate(pbx.certPem).publicKey.export({ type: "spki", format: "der" }))
  .digest("base64");
const chromium = await launchChromium({
  toneHz: CHROMIUM_HZ,
  files: { "/vendor/sip.min.js": { type: "text/javascript", file: path.join(build, "webgen", "vendor", "sip.min.js") } },
  args: [`--ignore-certificate-errors-spki-list=${spki}`, `--host-resolver-rules=MAP ${pbx.domain} 127.0.0.1`],
});
after(() => chromium.close());
// Every step of either end completes, or fails its test, within 20 s.
function within(promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(what + " did not complete")), 20000);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}
const farPage = await within(chromium.newPage(), "Chromium's page");
const far = {
  evaluate: (fn, ...args) => within(farPage.evaluate(fn, ...args), "the far end's " + String(fn).slice(0, 120)),
};

// ---- The far end: SIP.js in Chromium ----------------------------------------

async function farSetUp(cfg, domain) {
  const SIP = await import("/vendor/sip.min.js");
  const F = { SIP, session: null, refuse: false, events: [], heard: [], incoming: 0 };
  window.F = F;
  // Telephone-events as they arrive, read from the receiver's encoded frames.
  F.tap = (receiver) => {
    const { readable, writable } = receiver.createEncodedStreams();
    const read = new TransformStream({
      transform(frame, out) {
        const md = frame.getMetadata();
        const mime = String(md.mimeType || "").toLowerCase();
        if (mime === "audio/telephone-event" || md.payloadType === F.tePt) {
          const b = new Uint8Array(frame.data);
          if (b.length >= 4)
            F.events.push({ event: b[0], end: (b[1] & 0x80) !== 0, duration: (b[2] << 8) | b[3], ts: md.rtpTimestamp, pt: md.payloadType, mime });
        }
        out.enqueue(frame);
      },
    });
    readable.pipeThrough(read).pipeTo(writable);
  };
  F.listen = (stream) => {
    F.audio = new Audio();
    F.audio.muted = true;
    F.audio.srcObject = stream;
    F.audio.play().catch(() => {});
    F.ctx = F.ctx || new AudioContext();
    F.ctx.resume();
    F.analyser = F.ctx.createAnalyser();
    F.analyser.fftSize = 2048;
    F.ctx.createMediaStreamSource(stream).connect(F.analyser);
  };
  // The share of `freq` in the samples `s` (1 for a pure tone), and their level.
  F.share = (s, freq) => {
    const k = 2 * Math.cos((2 * Math.PI * freq) / F.ctx.sampleRate);
    let s1 = 0, s2 = 0, e = 0;
    for (const x of s) { const s0 = x + k * s1 - s2; s2 = s1; s1 = s0; e += x * x; }
    return { share: e > 0 ? (s1 * s1 + s2 * s2 - k * s1 * s2) / ((e * s.length) / 2) : 0, rms: Math.sqrt(e / s.length) };
  };
  F.samples = () => {
    const s = new Float32Array(F.analyser.fftSize);
    F.analyser.getFloatTimeDomainData(s);
    return s;
  };
  // Whether `freq` dominates what the far end hears now.
  F.hears = (freq) => {
    if (!F.analyser) return false;
    const r = F.share(F.samples(), freq);
    return r.rms > 0.01 && r.share > 0.5;
  };
  // Keypad tones the far end plays out (its jitter buffer renders received
  // telephone-events as the two DTMF frequencies), in the order heard.
  const ROWS = [697, 770, 852, 941];
  const COLS = [1209, 1336, 1477];
  const PAD = ["123", "456", "789", "*0#"];
  F.keysHeard = [];
  F.watchKeys = () => {
    clearInterval(F.keyTimer);
    F.keysHeard = [];
    let current = "";
    F.keyTimer = setInterval(() => {
      if (!F.analyser) return;
      const s = F.samples();
      const row = ROWS.map((f) => F.share(s, f).share);
      const col = COLS.map((f) => F.share(s, f).share);
      const r = row.indexOf(Math.max(...row));
      const c = col.indexOf(Math.max(...col));
      const key = row[r] > 0.25 && col[c] > 0.25 ? PAD[r][c] : "";
      // One reading (43 ms of audio) with both of a key's frequencies counts:
      // the page's timer may fire only every few tens of ms on a busy machine,
      // and the call's own tones are far from the keypad's.
      if (key === current) return;
      if (key) F.keysHeard.push(key);
      current = key;
    }, 10);
  };
  const base = SIP.Web.defaultSessionDescriptionHandlerFactory();
  // Encoded-frame taps, for the calls that ask for them (F.tapNext): Chromium
  // stops playing a tapped stream after a renegotiation.
  const factory = (session, options) => {
    const tap = !!F.tapNext;
    const sdh = base(session, { ...options, peerConnectionConfiguration: { ...options.peerConnectionConfiguration, encodedInsertableStreams: tap } });
    // With encoded streams on, the sender's frames pass through too.
    const pc = sdh.peerConnection;
    const addTrack = pc.addTrack.bind(pc);
    pc.addTrack = (...args) => {
      const sender = addTrack(...args);
      if (tap) {
        const { readable, writable } = sender.createEncodedStreams();
        readable.pipeTo(writable);
      }
      return sender;
    };
    pc.addEventListener("track", (e) => {
      if (tap) F.tap(e.receiver);
      F.listen(e.streams[0] || new MediaStream([e.track]));
    });
    // A far end that refuses what it is offered: SIP.js then answers 488.
    const set = sdh.setDescription.bind(sdh);
    sdh.setDescription = (...a) => (F.refuse ? Promise.reject(new Error("refused by the test")) : set(...a));
    return sdh;
  };
  const ua = new SIP.UserAgent({
    uri: SIP.UserAgent.makeURI(`sip:${cfg.username}@${domain}`),
    transportOptions: { server: cfg.wsUrl },
    authorizationUsername: cfg.username,
    authorizationPassword: cfg.password,
    logLevel: "error",
    sessionDescriptionHandlerFactory: factory,
    sessionDescriptionHandlerFactoryOptions: { peerConnectionConfiguration: {}, iceGatheringTimeout: 500 },
    delegate: {
      onInvite: (invitation) => {
        F.incoming++;
        F.session = invitation;
        invitation.accept({ sessionDescriptionHandlerOptions: { constraints: { audio: true, video: false } } });
      },
    },
  });
  F.ua = ua;
  await ua.start();
  const reg = new SIP.Registerer(ua);
  await new Promise((resolve) => {
    reg.stateChange.addListener((s) => s === SIP.RegistererState.Registered && resolve());
    reg.register();
  });
  F.call = async (number) => {
    const inviter = new SIP.Inviter(ua, SIP.UserAgent.makeURI(`sip:${number}@${domain}`), {
      sessionDescriptionHandlerOptions: { constraints: { audio: true, video: false } },
    });
    F.session = inviter;
    await inviter.invite();
  };
  F.pc = () => F.session && F.session.sessionDescriptionHandler && F.session.sessionDescriptionHandler.peerConnection;
  F.established = () => !!F.session && F.session.state === SIP.SessionState.Established;
  // A re-INVITE of the far end; resolves with the final status.
  F.reoffer = (kind) =>
    new Promise((resolve, reject) => {
      const pc = F.pc();
      const options = { sessionDescriptionHandlerModifiers: [], sessionDescriptionHandlerOptions: {} };
      if (kind === "hold") options.sessionDescriptionHandlerModifiers = [SIP.Web.holdModifier];
      if (kind === "ice restart") options.sessionDescriptionHandlerOptions = { offerOptions: { iceRestart: true } };
      if (kind === "PCMU only") {
        const keep = RTCRtpReceiver.getCapabilities("audio").codecs.filter(
          (c) => c.mimeType === "audio/PCMU" || (c.mimeType === "audio/telephone-event" && c.clockRate === 8000),
        );
        pc.getTransceivers()[0].setCodecPreferences(keep);
      }
      options.requestDelegate = {
        onAccept: (r) => resolve(r.message.statusCode),
        onReject: (r) => resolve(r.message.statusCode),
      };
      F.session.invite(options).catch(reject);
    });
  F.hangup = () => {
    const s = F.session;
    if (!s) return;
    if (s.state === SIP.SessionState.Established) s.bye().catch(() => {});
  };
  return true;
}

await far.evaluate(farSetUp, pbx.sipConfig(FAR), pbx.domain);
const phone = await phonePage();
const phoneEval = phone.eval.bind(phone);
phone.eval = (fn, ...args) => within(phoneEval(fn, ...args), "the phone's " + String(fn).slice(0, 120));
after(() => phone.close());
await register(phone, pbx.sipConfig(ME));

// ---- Helpers ------------------------------------------------------------------

const until = async (what, fn, timeoutMs = 10000) => {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
};

// Both ends hear each other's tone.
async function twoWayAudio(context) {
  await hear.waitHears(CHROMIUM_HZ, 10000).catch(() => {
    throw new Error(`${context}: the phone does not hear the far end`);
  });
  try {
    await until(`${context}: the far end hears the phone`, () => far.evaluate((f) => window.F.hears(f), ORVANTA_HZ));
  } catch (e) {
    const stats = await far.evaluate(async () => {
      const out = [];
      (await window.F.pc().getStats()).forEach((r) => {
        if (r.type === "inbound-rtp" || r.type === "outbound-rtp" || r.type === "candidate-pair" && r.nominated) out.push(r);
      });
      return { stats: out, signaling: window.F.pc().signalingState, dir: window.F.pc().getTransceivers()[0].currentDirection };
    });
    const mine = await phone.eval(() => { const pc = window.T.phone.peerConnection(); return pc && { s: pc.signalingState, local: pc.localDescription && pc.localDescription.sdp }; });
    const id = await callId();
    const sdps = id ? descriptions(id).map((d) => `${d.mine ? "ours" : "theirs"}: ${d.what} ${d.kind}\n${d.sdp}`).join("\n") : "";
    throw new Error(e.message + "\n" + JSON.stringify(stats) + "\n" + JSON.stringify(mine) + "\n" + sdps);
  }
}

const callId = () => phone.eval(() => window.T.phone.session && window.T.phone.session.request.callId);

// Sets up a call, placed by the phone or answered by it.
async function connect(direction, tap = false) {
  await far.evaluate((t) => ((window.F.events = []), (window.F.tapNext = t), true), tap);
  if (direction === "placed") {
    assert.deepEqual(await phone.run("call", FAR), { ok: true, value: null });
  } else {
    await far.evaluate((n) => (window.F.call(n), true), ME);
    await phone.waitEvent("incoming");
    assert.deepEqual(await phone.run("answer"), { ok: true, value: null });
  }
  await phone.waitEvent("established");
  await until("the far end's session", () => far.evaluate(() => window.F.established()));
  await twoWayAudio(`${direction} call`);
  return callId();
}

afterEach(async () => {
  await far.evaluate(() => ((window.F.refuse = false), true));
  await phone.eval(() => window.T.phone.hangup());
  await far.evaluate(() => (window.F.hangup(), true));
  await phone.waitFor(() => !window.T.phone.session, 10000);
  await until("the far end's hang-up", () => far.evaluate(() => !window.F.established()));
  await phone.clearEvents();
});

// The SDP bodies of one call: who sent each (the phone or the far end).
function descriptions(id) {
  return pbx
    .messages((m) => m.callId === id && /^v=0/.test(m.body || ""))
    .map((m) => ({
      mine: m.method ? m.fromUser === ME : m.fromUser !== ME,
      kind: m.method ? "offer" : "answer",
      what: m.method || m.status,
      seq: m.cseq.seq,
      sdp: m.body,
    }));
}

const field = (sdp, re) => (re.exec(sdp) || [])[1];
const origin = (sdp) => /^o=\S+ (\d+) (\d+) /m.exec(sdp);

// Checks every description the phone sent in a call: its own session id for
// the whole call, a version one higher per new description, the DTLS role as
// first agreed, ICE credentials that are never the far end's and change only
// with an ICE restart (`restarts` of them in the call).
function checkOwnDescriptions(id, context, restarts = 0) {
  const all = descriptions(id);
  // Retransmissions repeat a description: each one counts once.
  const seen = new Set();
  const list = all.filter((d) => !seen.has(d.sdp) && seen.add(d.sdp));
  const mine = list.filter((d) => d.mine);
  const theirs = list.filter((d) => !d.mine);
  assert.ok(mine.length >= 2, `${context}: the phone's descriptions: ${mine.length}`);
  const ids = new Set(mine.map((d) => origin(d.sdp)[1]));
  assert.equal(ids.size, 1, `${context}: one session id of our own: ${[...ids]}`);
  for (const t of theirs) assert.notEqual(origin(t.sdp)[1], [...ids][0], `${context}: the far end's session id is not ours`);
  const versions = mine.map((d) => Number(origin(d.sdp)[2]));
  for (let i = 1; i < versions.length; i++)
    assert.equal(versions[i], versions[i - 1] + 1, `${context}: versions ${versions.join(", ")}`);
  // The role: the first exchange settles it; every later description states it.
  const first = list[0];
  const firstAnswer = list.find((d) => d.kind === "answer" && d.mine !== first.mine);
  const answerRole = field(firstAnswer.sdp, /a=setup:(\w+)/);
  const myRole = first.mine ? (answerRole === "active" ? "passive" : "active") : answerRole;
  for (const d of mine.slice(first.mine ? 1 : 0))
    assert.equal(field(d.sdp, /a=setup:(\w+)/), myRole, `${context}: ${d.what} ${d.kind} states setup ${field(d.sdp, /a=setup:(\w+)/)}, negotiated ${myRole}`);
  const ufrags = mine.map((d) => field(d.sdp, /a=ice-ufrag:(\S+)/));
  const changes = ufrags.filter((u, i) => i > 0 && u !== ufrags[i - 1]).length;
  assert.equal(changes, restarts, `${context}: our ICE credentials changed ${changes} times`);
  for (const d of mine) {
    const ufrag = field(d.sdp, /a=ice-ufrag:(\S+)/);
    for (const t of theirs) assert.notEqual(ufrag, field(t.sdp, /a=ice-ufrag:(\S+)/), `${context}: the far end's ICE credentials in our ${d.kind}`);
  }
  return { mine, theirs };
}

// A re-INVITE of the far end, complete at the phone: the far end has the
// final answer and the phone its ACK (until then the phone's dialog refuses a
// re-INVITE of its own, as SIP wants). Resolves with the final status.
async function farReoffer(kind) {
  const status = await far.evaluate((k) => window.F.reoffer(k), kind);
  await phone.waitFor(() => !window.T.phone.session.dialog.reinviteUserAgentServer);
  return status;
}

// Our own Hold, then resume: each accepted, the far end's direction follows.
async function holdAndResume(context) {
  assert.deepEqual(await phone.run("setHeld", true), { ok: true, value: null }, `${context}: hold`);
  assert.equal((await phone.flags()).held, true);
  await until(`${context}: the far end is held`, async () =>
    far.evaluate(() => window.F.pc().getTransceivers()[0].currentDirection === "recvonly"),
  );
  assert.deepEqual(await phone.run("setHeld", false), { ok: true, value: null }, `${context}: resume`);
  assert.equal((await phone.flags()).held, false);
  await until(`${context}: the far end sends and receives again`, () =>
    far.evaluate(() => window.F.pc().getTransceivers()[0].currentDirection === "sendrecv"),
  );
}

// The telephone-events the far end received, one entry per event.
async function eventsHeard() {
  const packets = await far.evaluate(() => window.F.events.splice(0));
  const byTs = new Map();
  for (const p of packets) {
    if (!byTs.has(p.ts)) byTs.set(p.ts, { event: p.event, ts: p.ts, ends: 0, duration: 0, endDuration: null });
    const e = byTs.get(p.ts);
    e.duration = Math.max(e.duration, p.duration);
    if (p.end) {
      e.ends++;
      e.endDuration = p.duration;
    }
  }
  return [...byTs.values()];
}

const KEYS = "0123456789*#";
// A keypad digit reaches the far end, which plays it out.
async function sendDigitAndCheck(key, context) {
  await far.evaluate(() => (window.F.watchKeys(), true));
  await phone.eval((k) => window.T.phone.dtmf(k), key);
  await until(`${context}: the far end plays digit ${key}`, () => far.evaluate(() => window.F.keysHeard.length > 0));
  assert.deepEqual(await far.evaluate(() => window.F.keysHeard), [key], context);
}

// ---- The table -----------------------------------------------------------------

const REOFFERS = ["no change", "hold", "ice restart", "PCMU only"];

for (const direction of ["placed", "answered"]) {
  for (const reoffer of REOFFERS) {
    test(`${direction} call, the far end re-offers (${reoffer}): the call carries on with Hold, resume, a digit and audio both ways`, { timeout: 60000 }, async () => {
      const id = await connect(direction);
      const context = `${direction}/${reoffer}`;
      assert.equal(await farReoffer(reoffer), 200, `${context}: the phone accepts`);
      if (reoffer === "hold") {
        // Held by the far end (it offers sendonly): the phone stops sending.
        await until(`${context}: the held phone stops sending`, async () => !(await far.evaluate((f) => window.F.hears(f), ORVANTA_HZ)));
        assert.equal(await farReoffer("resume"), 200, `${context}: resume accepted`);
      }
      await twoWayAudio(`${context} after the re-offer`);
      // Our answer to the re-offer, once the PBX's log (which reaches the test
      // a little late) has it; each description once (retransmissions repeat one).
      const all = await until(`${context}: our answer in the PBX's log`, () => {
        const list = descriptions(id);
        const last = list[list.length - 1];
        return last && last.mine && last.kind === "answer" && list;
      });
      const mine = [...new Set(all.filter((d) => d.mine).map((d) => d.sdp))];
      if (reoffer === "PCMU only")
        assert.match(mine[mine.length - 1], /^m=audio [1-9]\d* \S+ 0( \d+)*\r$/m, "the stream is accepted with PCMU");
      if (reoffer === "ice restart") {
        const before = field(mine[mine.length - 2], /a=ice-ufrag:(\S+)/);
        const after = field(mine[mine.length - 1], /a=ice-ufrag:(\S+)/);
        assert.notEqual(after, before, "the answer to an ICE restart restarts too");
      }
      await holdAndResume(context);
      // A digit once the far end plays us again (it restarts its receiver on resume).
      await twoWayAudio(`${context} after resuming`);
      await sendDigitAndCheck("5", context);
      await twoWayAudio(`${context} at the end`);
      checkOwnDescriptions(id, context, reoffer === "ice restart" ? 1 : 0);
    });
  }
}

test("a far end that answers our Hold with 488: the call stays as it was, and the next Hold works", { timeout: 60000 }, async () => {
  const id = await connect("placed");
  await far.evaluate(() => ((window.F.refuse = true), true));
  const since = pbx.mark();
  const r = await phone.run("setHeld", true);
  assert.equal(r.ok, false, "setHeld fails");
  await pbx.waitForMessage((m) => m.status === 488 && m.callId === id, { since });
  const after = await phone.eval(() => ({ held: window.T.phone.held, signaling: window.T.phone.peerConnection().signalingState }));
  assert.deepEqual(after, { held: false, signaling: "stable" });
  await twoWayAudio("after the refused hold");
  await far.evaluate(() => ((window.F.refuse = false), true));
  await holdAndResume("after a refused hold");
  await twoWayAudio("after a refused hold, resumed");
  await sendDigitAndCheck("7", "after a refused hold");
  await twoWayAudio("after a refused hold, at the end");
  checkOwnDescriptions(id, "refused hold");
});

test("digits pressed 60 ms apart arrive in order, each a 120 ms event ended by three end packets", { timeout: 60000 }, async () => {
  await connect("placed", true);
  await far.evaluate(() => ((window.F.events = []), true));
  const keys = ["1", "2", "3", "#"];
  for (const k of keys) {
    await phone.eval((key) => window.T.phone.dtmf(key), k);
    await sleep(60);
  }
  await until("every digit ended", async () =>
    far.evaluate((n) => window.F.events.filter((p) => p.end).length >= n, keys.length * 3),
  );
  const rate = await far.evaluate(() => {
    const sdp = window.F.pc().remoteDescription.sdp;
    const te = /a=rtpmap:\d+ telephone-event\/(\d+)/.exec(sdp);
    return te ? Number(te[1]) : 8000;
  });
  const events = await eventsHeard();
  assert.deepEqual(events.map((e) => KEYS[e.event]), keys);
  for (const [i, e] of events.entries()) {
    assert.equal(e.ends, 3, JSON.stringify(e));
    assert.equal(e.endDuration, (120 * rate) / 1000, JSON.stringify(e));
    // Each event starts after the one before has ended (timestamps in clock units).
    if (i > 0) assert.ok(e.ts - events[i - 1].ts >= events[i - 1].endDuration, JSON.stringify(events));
  }
});

test("no UPnP: no call of this file searched for an Internet gateway", () => {
  assert.deepEqual(gatewaySearches, []);
});
