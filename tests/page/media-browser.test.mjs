// An Orvanta page against a real browser's WebRTC: Debian's headless Chromium
// and the page exchange offer and answer through this test (no SIP), each
// side as offerer and as answerer, with hold, DTMF and codec choice.
// Orvanta's microphone is a 440 Hz tone, Chromium's a 660 Hz one.
// runner: --audio-source "audiotestsrc is-live=true wave=sine volume=0.3 freq=440"
// runner: --audio-sink "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! udpsink host=127.0.0.1 port=47313 sync=true async=false"
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { openPage, sleep } from "./kit/harness.mjs";
import { UdpSpeaker, until } from "../media/tone.mjs";
import { launchChromium, signalling } from "../media/chromium.mjs";

const ORVANTA_HZ = 440;
const CHROMIUM_HZ = 660;
const speaker = new UdpSpeaker(47313);
await speaker.listen();
const page = await openPage();
const chromium = await launchChromium({ toneHz: CHROMIUM_HZ });
let far = null; // the current Chromium page

after(async () => {
  await chromium.close();
  await page.close();
  speaker.close();
});

// The Orvanta end: the same answer steps as the far end's, its own start
// (its microphone, a STUN server, the DTMF tones it receives) and offer.
before(async () => {
  await page.eval(signalling, "__o", 500);
  await page.eval(() => {
    Object.assign(window.__o, {
      pc: null,
      dtmf: [],
      async init() {
        if (this.pc) this.pc.close();
        const mic = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
        this.pc = new RTCPeerConnection({ iceServers: [{ urls: "stun:192.0.2.9:19302" }] });
        this.pc.addTrack(mic.getAudioTracks()[0], mic);
        if (!this.listening) {
          this.listening = true;
          await window.__ORVANTA__.event.listen("media", (e) => e.payload.type === "dtmf" && this.dtmf.push(e.payload.tone));
        }
        return true;
      },
      async offer(munge) {
        const o = await this.pc.createOffer();
        const sdp = munge === "hold" ? o.sdp.replace(/a=sendrecv\r\n/g, "a=sendonly\r\n") : o.sdp;
        await this.pc.setLocalDescription({ type: "offer", sdp });
        await this.gathered();
        return this.pc.localDescription.sdp;
      },
    });
    return true;
  });
});

// Whether each end hears the other's tone (or silence) right now.
async function hearing() {
  const o = speaker.heard([CHROMIUM_HZ]).some((s) => s.what === CHROMIUM_HZ);
  const c = await far.evaluate((f) => window.__peer.hears([f]), ORVANTA_HZ);
  return { orvanta: o, chromium: c.level > 0.01 && c[ORVANTA_HZ] > 0.5 };
}
const expectHearing = async (want, ms = 1500) => {
  let last;
  const ok = await until(async () => {
    last = await hearing();
    return last.orvanta === want.orvanta && last.chromium === want.chromium;
  }, ms, 50);
  assert.ok(ok, `wanted ${JSON.stringify(want)}, got ${JSON.stringify(last)}`);
};

async function freshCall() {
  far = await chromium.newPage();
  await far.evaluate(() => window.__peer.init({}));
  await page.eval(() => window.__o.init());
}

async function chromiumOffers(codecs) {
  const offer = await far.evaluate((c) => window.__peer.offer(c), codecs || null);
  const answer = await page.eval((sdp) => window.__o.answer(sdp), offer);
  await far.evaluate((sdp) => window.__peer.accept(sdp), answer);
  return { offer, answer };
}

async function orvantaOffers(munge) {
  const offer = await page.eval((m) => window.__o.offer(m), munge || null);
  const answer = await far.evaluate((sdp) => window.__peer.answer(sdp), offer);
  await page.eval((sdp) => window.__o.accept(sdp), answer);
  return { offer, answer };
}

async function bothConnected() {
  await Promise.all([page.eval(() => window.__o.connected()), far.evaluate(() => window.__peer.connected())]);
}

test("Chromium offers, Orvanta answers: two-way audio", async () => {
  await freshCall();
  const { offer, answer } = await chromiumOffers();
  // Both ends gather a usable candidate on the test address.
  assert.match(offer, /a=candidate:.* 192\.0\.2\.1 \d+ typ host/);
  assert.match(answer, /a=setup:(active|passive)\r\n/);
  assert.match(answer, /a=rtcp-mux\r\n/);
  assert.match(answer, /a=fingerprint:sha-256 /);
  assert.match(answer, /a=candidate:.* 192\.0\.2\.1 \d+ typ host/);
  assert.match(answer, /a=rtpmap:\d+ telephone-event\/48000/);
  await bothConnected();
  await expectHearing({ orvanta: true, chromium: true }, 1000);
});

test("Orvanta offers, Chromium answers: two-way audio", async () => {
  await freshCall();
  const { answer } = await orvantaOffers();
  assert.match(answer, /a=candidate:.* 192\.0\.2\.1 \d+ typ host/);
  await bothConnected();
  await expectHearing({ orvanta: true, chromium: true }, 1000);
});

test("hold and resume each way: the held side stops sending", async () => {
  // Orvanta holds (its offer rewritten to sendonly): Chromium stops sending.
  const held = await orvantaOffers("hold");
  assert.match(held.answer, /a=recvonly\r\n/);
  await expectHearing({ orvanta: false, chromium: true });
  await orvantaOffers();
  await expectHearing({ orvanta: true, chromium: true });

  // Chromium holds (its transceiver sendonly): Orvanta answers recvonly and stops sending.
  await far.evaluate(() => (window.__peer.pc.getTransceivers()[0].direction = "sendonly"));
  const byFar = await chromiumOffers();
  assert.match(byFar.answer, /a=recvonly\r\n/);
  await expectHearing({ orvanta: true, chromium: false });
  await far.evaluate(() => (window.__peer.pc.getTransceivers()[0].direction = "sendrecv"));
  await chromiumOffers();
  await expectHearing({ orvanta: true, chromium: true });
});

test("a DTMF digit from each side arrives as a telephone-event", async () => {
  // Chromium -> Orvanta: the engine reports the received event.
  await page.eval(() => (window.__o.dtmf.length = 0));
  await far.evaluate(() => window.__peer.pc.getSenders()[0].dtmf.insertDTMF("9", 200, 70));
  assert.ok(await until(() => page.eval(() => window.__o.dtmf.join("") === "9"), 1500), "Orvanta got 9");

  // Orvanta -> Chromium: Chromium's jitter buffer plays received events as the
  // digit's two frequencies (5: 770 Hz and 1336 Hz).
  await page.eval(() => window.__o.pc.getSenders()[0].dtmf.insertDTMF("5", 400, 70));
  const got = await until(async () => {
    const h = await far.evaluate(() => window.__peer.hears([770, 1336]));
    return h[770] > 0.1 && h[1336] > 0.1 ? h : null;
  }, 1500, 20);
  assert.ok(got, "Chromium played digit 5");
});

for (const codec of ["PCMU", "PCMA"]) {
  test(`a ${codec}-only offer from Chromium is answered with ${codec}`, async () => {
    await freshCall();
    const { offer, answer } = await chromiumOffers([`audio/${codec.toLowerCase()}`, "audio/telephone-event"]);
    const pt = codec === "PCMU" ? "0" : "8";
    assert.match(offer, new RegExp(`m=audio \\d+ \\S+ ${pt}[ \\r]`));
    assert.match(answer, new RegExp(`m=audio \\d+ \\S+ ${pt}( \\d+)*\\r\\n`));
    assert.doesNotMatch(answer, /opus/i);
    await bothConnected();
    await expectHearing({ orvanta: true, chromium: true }, 1500);
  });
}

test("getStats reports the engine's own counters as the standard reports, and they agree with Chromium's", async () => {
  await freshCall();
  await orvantaOffers();
  await bothConnected();
  await expectHearing({ orvanta: true, chromium: true }, 1000);
  const ours = () => page.eval(async () => [...(await window.__o.pc.getStats()).values()]);
  const theirs = () => far.evaluate(async () => [...(await window.__peer.pc.getStats()).values()].map((s) => ({ ...s })));
  // The round-trip time comes with the first receiver reports (RTCP).
  const hasRtt = (list) => list.some((s) => s.type === "candidate-pair" && typeof s.currentRoundTripTime === "number");
  let mine = [];
  assert.ok(await until(async () => hasRtt((mine = await ours())), 15000, 200), JSON.stringify(mine));
  await until(async () => hasRtt(await theirs()), 15000, 200);
  const [o, c] = await Promise.all([ours(), theirs()]);
  const one = (list, type, who) => {
    const found = list.filter((s) => s.type === type && (s.kind === undefined || s.kind === "audio"));
    assert.ok(found.length >= 1, `${who} has no ${type}: ${JSON.stringify(list.map((s) => s.type))}`);
    return found[0];
  };
  const oIn = one(o, "inbound-rtp", "Orvanta");
  const oOut = one(o, "outbound-rtp", "Orvanta");
  const cIn = one(c, "inbound-rtp", "Chromium");
  const cOut = one(c, "outbound-rtp", "Chromium");
  for (const s of [oIn, oOut]) {
    assert.equal(typeof s.id, "string");
    assert.equal(typeof s.timestamp, "number");
  }
  // What one end sent, the other received: 50 packets a second, read at about the same moment.
  const near = (a, b, what) => assert.ok(Math.abs(a - b) <= Math.max(50, 0.1 * b), `${what}: ${a} against ${b}`);
  assert.ok(oIn.packetsReceived > 50 && oOut.packetsSent > 50, JSON.stringify({ oIn, oOut }));
  near(oIn.packetsReceived, cOut.packetsSent, "Orvanta received, Chromium sent");
  near(oOut.packetsSent, cIn.packetsReceived, "Orvanta sent, Chromium received");
  // Nothing is lost on the loopback, and both see little jitter (seconds).
  assert.ok(oIn.packetsLost >= 0 && oIn.packetsLost <= 5, `lost ${oIn.packetsLost}`);
  assert.ok(cIn.packetsLost <= 5, `Chromium lost ${cIn.packetsLost}`);
  assert.ok(oIn.jitter >= 0 && oIn.jitter < 0.1, `jitter ${oIn.jitter}`);
  assert.ok(Math.abs(oIn.jitter - cIn.jitter) < 0.05, `jitter ${oIn.jitter} against Chromium's ${cIn.jitter}`);
  // The round-trip time of the path, seconds: small on the loopback, on both ends.
  const oRtt = o.find((s) => s.type === "candidate-pair" && typeof s.currentRoundTripTime === "number").currentRoundTripTime;
  const cRtt = c.find((s) => s.type === "candidate-pair" && typeof s.currentRoundTripTime === "number").currentRoundTripTime;
  assert.ok(oRtt >= 0 && oRtt < 0.2 && Math.abs(oRtt - cRtt) < 0.1, `round trip ${oRtt} s against Chromium's ${cRtt} s`);
  // A sender reports what it sends, a receiver what it receives; a closed connection nothing.
  const split = await page.eval(async () => {
    const pc = window.__o.pc;
    const types = async (x) => [...(await x.getStats()).values()].map((s) => s.type);
    const r = { sender: await types(pc.getSenders()[0]), receiver: await types(pc.getReceivers()[0]) };
    pc.close();
    r.closed = (await pc.getStats()).size;
    return r;
  });
  assert.deepEqual(split, { sender: ["outbound-rtp"], receiver: ["inbound-rtp"], closed: 0 });
});
