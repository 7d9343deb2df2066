// SIP.js 0.21.2's stock Web session description handler on the page's peer
// connections: offer, answer, hold through the phone's SDP rewrite, resume,
// DTMF and close, between two handlers of one page.
// runner: --audio-source "audiotestsrc is-live=true wave=sine volume=0.3 freq=440"
// runner: --audio-sink "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! udpsink host=127.0.0.1 port=47312 sync=true async=false"
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./kit/harness.mjs";
import { UdpSpeaker, until } from "../media/tone.mjs";

const speaker = new UdpSpeaker(47312);
// How long audio may take to start or stop before a test calls it wrong: a
// bound for a broken path, not a speed goal (bench/media.sh measures speed).
const HEAR_MS = 10000;
await speaker.listen();
const page = await openPage();
after(async () => {
  await page.close();
  speaker.close();
});
const hearing = () => speaker.heard([440]).filter((s) => s.what === 440).length;

before(() =>
  page.eval(async () => {
    const SIP = await import("/vendor/sip.min.js");
    const errors = (window.__errors = []);
    const logger = { debug() {}, log() {}, warn() {}, error: (e) => errors.push(String(e)) };
    const session = { userAgent: { getLogger: () => logger } };
    const factory = SIP.Web.defaultSessionDescriptionHandlerFactory();
    // As the phone configures every call.
    const options = { iceGatheringTimeout: 500, peerConnectionConfiguration: { iceServers: [{ urls: "stun:192.0.2.9:19302" }] } };
    const constraints = { constraints: { audio: true, video: false } };
    const holdModifier = (d) =>
      Promise.resolve({ ...d, sdp: d.sdp.replace(/a=sendrecv\r\n/g, "a=sendonly\r\n").replace(/a=recvonly\r\n/g, "a=inactive\r\n") });
    window.__sip = { SIP, factory, session, options, constraints, holdModifier };
    return true;
  }),
);

test("an offer and an answer connect two handlers with audio both ways", async () => {
  const r = await page.eval(async () => {
    const { factory, session, options, constraints } = window.__sip;
    const a = factory(session, options);
    const b = factory(session, options);
    window.__sip.a = a;
    window.__sip.b = b;
    const offer = await a.getDescription(constraints);
    await b.setDescription(offer.body, constraints);
    const answer = await b.getDescription(constraints);
    await a.setDescription(answer.body, constraints);
    const up = (pc) =>
      new Promise((res) => (pc.connectionState === "connected" ? res() : pc.addEventListener("connectionstatechange", () => pc.connectionState === "connected" && res())));
    await Promise.all([up(a.peerConnection), up(b.peerConnection)]);
    return {
      offer: offer.body,
      answer: answer.body,
      type: offer.contentType,
      remoteTracks: [a.remoteMediaStream.getAudioTracks().length, b.remoteMediaStream.getAudioTracks().length],
      errors: window.__errors,
    };
  });
  assert.equal(r.type, "application/sdp");
  assert.deepEqual(r.errors, []);
  assert.deepEqual(r.remoteTracks, [1, 1]);
  for (const sdp of [r.offer, r.answer]) assert.match(sdp, /a=candidate:.* 192\.0\.2\.1 \d+ typ host/);
  assert.ok(await until(() => hearing() === 2, HEAR_MS), JSON.stringify(speaker.heard([440])));
});

test("hold through the rewrite: the held side stops sending; resume brings it back", async () => {
  const held = await page.eval(async () => {
    const { a, b, constraints, holdModifier } = window.__sip;
    const offer = await a.getDescription(constraints, [holdModifier]);
    await b.setDescription(offer.body, constraints);
    const answer = await b.getDescription(constraints);
    await a.setDescription(answer.body, constraints);
    return { offer: offer.body, answer: answer.body, bDirection: b.peerConnection.getTransceivers()[0].direction };
  });
  assert.match(held.offer, /a=sendonly\r\n/);
  assert.match(held.answer, /a=recvonly\r\n/);
  assert.equal(held.bDirection, "recvonly");
  for (const sdp of [held.offer, held.answer]) {
    assert.match(sdp, /a=candidate:/);
    assert.doesNotMatch(sdp, /c=IN IP4 0\.0\.0\.0/);
  }
  assert.ok(await until(() => hearing() === 1, HEAR_MS), JSON.stringify(speaker.heard([440])));

  const resumed = await page.eval(async () => {
    const { a, b, constraints } = window.__sip;
    const offer = await a.getDescription(constraints);
    await b.setDescription(offer.body, constraints);
    const answer = await b.getDescription(constraints);
    await a.setDescription(answer.body, constraints);
    return { offer: offer.body, answer: answer.body };
  });
  assert.match(resumed.offer, /a=sendrecv\r\n/);
  assert.match(resumed.answer, /a=sendrecv\r\n/);
  assert.ok(await until(() => hearing() === 2, HEAR_MS), JSON.stringify(speaker.heard([440])));
});

test("insertDTMF through the handler reaches the far end as telephone-events", async () => {
  const r = await page.eval(async () => {
    const { a } = window.__sip;
    const got = [];
    await window.__ORVANTA__.event.listen("media", (e) => e.payload.type === "dtmf" && got.push(e.payload.tone));
    const sender = a.peerConnection.getSenders()[0];
    const can = sender.dtmf && sender.dtmf.canInsertDTMF;
    const sent = a.sendDtmf("7", { duration: 120, interToneGap: 70 });
    await new Promise((res) => setTimeout(res, 600));
    return { can, sent, got };
  });
  assert.deepEqual(r, { can: true, sent: true, got: ["7"] });
});

test("close releases both connections", async () => {
  await page.eval(() => {
    window.__sip.a.close();
    window.__sip.b.close();
  });
  assert.ok(await until(() => speaker.recent().length === 0, HEAR_MS), JSON.stringify(speaker.heard([440])));
  const r = await page.eval(async () => {
    try {
      await window.__sip.a.getDescription(window.__sip.constraints);
      return "resolved";
    } catch (e) {
      return String(e.message || e);
    }
  });
  assert.equal(r, "Peer connection closed.");
});
