// Calls with real media between two Orvanta pages through the test PBX (two-way
// audio, mute, hold, keypad digits): each
// page runs in its own runner with its own microphone (a test tone: 700 Hz
// here, 1100 Hz at the far end) and speaker (raw samples over UDP), so what
// each end hears is told apart by frequency.
// runner: --audio-source "audiotestsrc is-live=true wave=sine volume=0.3 freq=700"
// runner: --audio-sink "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! udpsink host=127.0.0.1 port=47331 sync=true async=false"
import { test, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { trustCertificate, sleep } from "./kit/harness.mjs";
import { phonePage, peerPhonePage, register, udpSpeaker, toneSource } from "./kit/phone.mjs";
import { startPbx } from "../pbx/pbx.mjs";

const TONE_A = 700;
const TONE_B = 1100;

const pbx = await startPbx({ users: { 1001: "alpha-pw", 1002: "bravo-pw" } });
after(() => pbx.stop());
await trustCertificate(pbx.domain, pbx.certPem);

const hearA = await udpSpeaker(47331);
const hearB = await udpSpeaker();
after(() => {
  hearA.close();
  hearB.close();
});
const a = await phonePage();
const b = await peerPhonePage({}, [
  "--audio-source", toneSource(TONE_B),
  "--audio-sink", hearB.fragment(),
  "--webview-cert", `${pbx.domain}=${pbx.certFile}`,
]);
after(() => Promise.all([a.close(), b.close()]));
await register(a, pbx.sipConfig("1001"));
await register(b, pbx.sipConfig("1002"));
for (const p of [a, b]) await p.clearEvents();

const callOf = (page) => page.eval(() => window.T.phone.session && window.T.phone.session.request.callId);

afterEach(async () => {
  for (const p of [a, b]) await p.eval(() => window.T.phone.hangup());
  for (const p of [a, b]) await p.waitFor(() => !window.T.phone.session);
  for (const p of [a, b]) await p.clearEvents();
});

// A calls B, B answers; resolves once both ends hear each other.
async function connect() {
  assert.deepEqual(await a.run("call", "1002"), { ok: true, value: null });
  await b.waitEvent("incoming");
  assert.deepEqual(await b.run("answer"), { ok: true, value: null });
  await a.waitEvent("established");
  await b.waitEvent("established");
  await Promise.all([hearA.waitHears(TONE_B), hearB.waitHears(TONE_A)]);
  return callOf(a);
}

test("A calls B, B answers: each end hears the other's tone and not its own; A's BYE silences both", async () => {
  const since = pbx.mark();
  const callId = await connect();
  assert.equal(hearA.hears(TONE_A), false);
  assert.equal(hearB.hears(TONE_B), false);
  // The far end's track is what the phone's audio element plays.
  const wired = () =>
    window.T.phone.remoteAudio.srcObject?.getAudioTracks()[0] === window.T.phone.peerConnection().getReceivers()[0].track;
  assert.equal(await a.eval(wired), true);
  assert.equal(await b.eval(wired), true);
  await a.run("hangup");
  const bye = await pbx.waitForMessage((m) => m.method === "BYE", { since });
  assert.equal(bye.callId, callId);
  await a.waitEvent("ended");
  await b.waitEvent("ended");
  assert.equal(await a.eval(() => window.T.phone.remoteAudio.srcObject), null);
  await sleep(600);
  assert.ok(hearA.silent() && hearB.silent(), "no audio after the call");
});

test("mute stops A's audio toward B, B's still reaches A, and nothing is signalled; unmute brings it back", async () => {
  // Without a call only the flag changes.
  await a.eval(() => window.T.phone.setMuted(true));
  assert.equal((await a.flags()).muted, true);
  await a.eval(() => window.T.phone.setMuted(false));
  const callId = await connect();
  await pbx.waitForMessage((m) => m.method === "ACK" && m.callId === callId);
  const since = pbx.mark();
  await a.eval(() => window.T.phone.setMuted(true));
  for (let i = 0; i < 40 && hearB.hears(TONE_A); i++) await sleep(50);
  assert.equal(hearB.hears(TONE_A), false, "B still hears A while muted");
  await sleep(500);
  assert.equal(hearB.hears(TONE_A), false);
  assert.equal(hearA.hears(TONE_B), true, "A still hears B");
  assert.deepEqual(pbx.messages((m) => m.index >= since && m.callId === callId), []);
  await a.eval(() => window.T.phone.setMuted(false));
  await hearB.waitHears(TONE_A, 3000);
});

test("hold: the far end gets a=sendonly and answers a=recvonly; resuming offers a=sendrecv and the audio comes back", async () => {
  // A ringing call is not held.
  assert.deepEqual(await a.run("call", "1002"), { ok: true, value: null });
  await b.waitEvent("incoming");
  assert.deepEqual(await a.run("setHeld", true), { ok: true, value: null });
  assert.equal((await a.flags()).held, false);
  await b.run("answer");
  await a.waitEvent("established");
  await Promise.all([hearA.waitHears(TONE_B), hearB.waitHears(TONE_A)]);
  const callId = await callOf(a);
  let since = pbx.mark();
  assert.deepEqual(await a.run("setHeld", true), { ok: true, value: null });
  assert.equal((await a.flags()).held, true);
  const offer = await pbx.waitForMessage((m) => m.method === "INVITE" && m.callId === callId, { since });
  const answer = await pbx.waitForMessage((m) => m.status === 200 && m.callId === callId && m.cseq.seq === offer.cseq.seq, { since });
  assert.match(offer.body, /\r\na=sendonly\r\n/);
  assert.doesNotMatch(offer.body, /a=sendrecv/);
  assert.match(answer.body, /\r\na=recvonly\r\n/);
  await pbx.waitForMessage((m) => m.method === "ACK" && m.callId === callId && m.cseq.seq === offer.cseq.seq, { since });

  since = pbx.mark();
  assert.deepEqual(await a.run("setHeld", false), { ok: true, value: null });
  assert.equal((await a.flags()).held, false);
  const again = await pbx.waitForMessage((m) => m.method === "INVITE" && m.callId === callId, { since });
  assert.match(again.body, /\r\na=sendrecv\r\n/);
  assert.doesNotMatch(again.body, /a=sendonly|a=inactive/);
  await Promise.all([hearA.waitHears(TONE_B, 3000), hearB.waitHears(TONE_A, 3000)]);
  await pbx.waitForMessage((m) => m.method === "ACK" && m.callId === callId && m.cseq.seq === again.cseq.seq, { since });

  // Two at once: the second finds the first pending, fails and leaves held alone.
  const both = await a.eval(async () => {
    const p = window.T.phone;
    const r = await Promise.allSettled([p.setHeld(true), p.setHeld(false)]);
    return { r: r.map((x) => x.status), held: p.held };
  });
  assert.deepEqual(both, { r: ["fulfilled", "rejected"], held: true });
});

// Collects the telephone-events the page's media engine receives.
const listenForTones = () =>
  window.__ORVANTA__.event.listen("media", (e) => {
    if (e.payload && e.payload.type === "dtmf") (window.T.dtmfHeard ||= []).push(e.payload.tone);
  });
await a.eval(listenForTones);
await b.eval(listenForTones);
const tonesHeard = (page) => page.eval(() => (window.T.dtmfHeard || []).splice(0));

test("keypad digits travel in the media as RFC 4733 events, both ways, and no INFO is sent; other keys and a ringing call send nothing", async () => {
  const start = pbx.mark();
  assert.deepEqual(await a.run("call", "1002"), { ok: true, value: null });
  await b.waitEvent("incoming");
  await a.eval(() => window.T.phone.dtmf("5"));
  await b.run("answer");
  await a.waitEvent("established");
  await Promise.all([hearA.waitHears(TONE_B), hearB.waitHears(TONE_A)]);
  const callId = await callOf(a);
  assert.deepEqual(await tonesHeard(b), [], "nothing while ringing");
  await a.eval(() => {
    for (const k of ["55", "A", "", " ", null, 7.5, "x"]) window.T.phone.dtmf(k);
  });
  await a.eval(() => window.T.phone.dtmf("5"));
  await b.waitFor(() => (window.T.dtmfHeard || []).includes("5"), 2000);
  await b.eval(() => window.T.phone.dtmf("#"));
  await a.waitFor(() => (window.T.dtmfHeard || []).includes("#"), 2000);
  await sleep(300);
  assert.deepEqual(await tonesHeard(b), ["5"]);
  assert.deepEqual(await tonesHeard(a), ["#"]);
  assert.deepEqual(pbx.messages((m) => m.index >= start && m.callId === callId && m.method === "INFO"), []);
});

test("while held the sender cannot insert tones: a digit goes as SIP INFO with Signal and Duration", async () => {
  const callId = await connect();
  const since = pbx.mark();
  await a.run("setHeld", true);
  const hold = await pbx.waitForMessage((m) => m.method === "INVITE" && m.callId === callId, { since });
  await pbx.waitForMessage((m) => m.method === "ACK" && m.callId === callId && m.cseq.seq === hold.cseq.seq, { since });
  await a.waitFor(() => {
    const s = window.T.phone.peerConnection().getSenders().find((x) => x.dtmf);
    return s && !s.dtmf.canInsertDTMF;
  });
  await tonesHeard(b);
  await a.eval(() => window.T.phone.dtmf("5"));
  const info = await pbx.waitForMessage((m) => m.method === "INFO" && m.callId === callId, { since });
  assert.equal(info.fromUser, "1001");
  assert.equal(info.header("content-type"), "application/dtmf-relay");
  assert.equal(info.body, "Signal=5\r\nDuration=120");
  await pbx.waitForMessage((m) => m.status === 200 && m.cseq.method === "INFO" && m.callId === callId, { since });
  await sleep(300);
  assert.deepEqual(await tonesHeard(b), [], "no telephone-event besides");
  assert.equal(pbx.messages((m) => m.index >= since && m.method === "INFO").length, 1);
});
