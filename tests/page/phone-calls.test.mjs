// Calls between Orvanta pages registered to the test PBX: ringing, answering,
// declining, cancelling, the one-call rule, the hold rewrite, and stopping or
// suspending with a call up. What the far end receives is read from the PBX's
// trace of the SIP messages it relayed. Media is not the point here (see
// phone-media.test.mjs for audio, hold, keypad digits and mute).
import { test, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { trustCertificate, sleep } from "./kit/harness.mjs";
import { phonePage, register } from "./kit/phone.mjs";
import { startPbx } from "../pbx/pbx.mjs";

const pbx = await startPbx({ users: { 1001: "alpha-pw", 1002: "bravo-pw", 1003: "charlie-pw" } });
after(() => pbx.stop());
await trustCertificate(pbx.domain, pbx.certPem);

// Signalling is the point here: a stand-in media handler, a microphone that
// grants an empty stream.
const doubles = { media: "stub", mic: "fake" };
const a = await phonePage(doubles);
const b = await phonePage(doubles);
const c = await phonePage(doubles);
after(() => Promise.all([a.close(), b.close(), c.close()]));
await register(a, pbx.sipConfig("1001", { extension: "Front desk" }));
await register(b, pbx.sipConfig("1002"));
await register(c, pbx.sipConfig("1003"));
for (const p of [a, b, c]) await p.clearEvents();

const MSG = await a.eval(() => window.T.MESSAGES);
const callOf = (page) => page.eval(() => window.T.phone.session && window.T.phone.session.request.callId);
const invites = (since, from) => pbx.messages((m) => m.index >= since && m.method === "INVITE" && m.fromUser === from);

// Every test ends with no call anywhere and empty event logs.
afterEach(async () => {
  for (const p of [a, b, c]) {
    await p.eval(() => {
      window.T.phone.hangup();
      window.T.micMode = "fake";
      window.T.releaseMic && window.T.releaseMic();
    });
  }
  for (const p of [a, b, c]) await p.waitFor(() => !window.T.phone.session);
  for (const p of [a, b, c]) await p.clearEvents();
});

// A calls B and B's phone rings.
async function ring(from = a, to = b, number = "1002") {
  const r = await from.run("call", number);
  assert.deepEqual(r, { ok: true, value: null });
  await to.waitEvent("incoming");
}

test("A calls B: B rings with A's number and name, answers, both are established, A ends with BYE", async () => {
  const since = pbx.mark();
  await ring();
  assert.deepEqual(await a.events(), [["outgoing", { number: "1002" }]]);
  assert.deepEqual(await b.events(), [["incoming", { number: "1001", name: "Front desk" }]]);
  assert.deepEqual(await a.flags(), { session: true, incoming: false, muted: false, held: false, state: "registered" });
  assert.deepEqual(await b.flags(), { session: true, incoming: true, muted: false, held: false, state: "registered" });
  const invite = (await invites(since, "1001"))[0];
  assert.equal(invite.uri, "sip:1002@sip.orvanta.app");
  assert.equal(invite.header("user-agent"), "Orvanta-App/0.1");

  assert.deepEqual(await b.run("answer"), { ok: true, value: null });
  await a.waitEvent("established");
  await b.waitEvent("established");
  await pbx.waitForMessage((m) => m.status === 200 && m.cseq.method === "INVITE" && m.callId === invite.callId, { since });

  const byeAt = pbx.mark();
  await a.run("hangup");
  const bye = await pbx.waitForMessage((m) => m.method === "BYE", { since: byeAt });
  assert.equal(bye.callId, invite.callId);
  assert.equal(bye.fromUser, "1001");
  await a.waitEvent("ended");
  await b.waitEvent("ended");
  assert.deepEqual(await a.events(), [["outgoing", { number: "1002" }], ["established"], ["ended"]]);
  assert.deepEqual(await b.events(), [["incoming", { number: "1001", name: "Front desk" }], ["established"], ["ended"]]);
  assert.equal((await a.flags()).session, false);
  assert.equal((await b.flags()).session, false);
});

test("hanging up a ringing call: the callee declines with 486, the caller cancels with CANCEL; both end", async () => {
  for (const who of ["callee", "caller"]) {
    const since = pbx.mark();
    await ring();
    const callId = await callOf(a);
    await (who === "callee" ? b : a).run("hangup");
    if (who === "callee") {
      const busy = await pbx.waitForMessage((m) => m.status === 486 && m.callId === callId, { since });
      assert.equal(busy.cseq.method, "INVITE");
      assert.equal(pbx.messages((m) => m.index >= since && m.method === "CANCEL").length, 0);
    } else {
      const cancel = await pbx.waitForMessage((m) => m.method === "CANCEL", { since });
      assert.equal(cancel.callId, callId);
      assert.equal(cancel.fromUser, "1001");
      await pbx.waitForMessage((m) => m.status === 487 && m.callId === callId, { since });
    }
    await a.waitEvent("ended");
    await b.waitEvent("ended");
    for (const p of [a, b]) {
      assert.ok(!(await p.events()).some((e) => e[0] === "established"), who);
      await p.clearEvents();
    }
  }
});

test("a third phone calling B during a call gets 486 and no ringing first, B sees nothing of it and the first call goes on", async () => {
  const rang = pbx.mark();
  await ring();
  await b.run("answer");
  await a.waitEvent("established");
  await b.waitEvent("established");
  const first = await callOf(a);

  const since = pbx.mark();
  assert.deepEqual(await c.run("call", "1002"), { ok: true, value: null });
  const third = await callOf(c);
  await pbx.waitForMessage((m) => m.status === 486 && m.callId === third, { since });
  await c.waitEvent("ended");
  await pbx.settled();
  // The refused call's answers: 100 from the proxy, then 486 alone; the taken call did ring.
  const answers = (id) => pbx.messages((m) => m.status !== undefined && m.callId === id && m.cseq && m.cseq.method === "INVITE").map((m) => m.status);
  assert.ok(!answers(third).includes(180), `refused: ${answers(third)}`);
  assert.ok(answers(first).includes(180), `taken: ${answers(first)}`);
  assert.ok(pbx.messages((m) => m.index >= rang && m.status === 180 && m.callId === first).length > 0);
  assert.deepEqual(await c.events(), [["outgoing", { number: "1002" }], ["ended"]]);
  assert.deepEqual(await b.events(), [["incoming", { number: "1001", name: "Front desk" }], ["established"]]);
  assert.equal(await callOf(b), first);
  assert.equal(await b.eval(() => window.T.phone.session.state), "Established");

  // The first call still carries requests end to end.
  const byeAt = pbx.mark();
  await b.run("hangup");
  const bye = await pbx.waitForMessage((m) => m.method === "BYE", { since: byeAt });
  assert.equal(bye.callId, first);
  await a.waitEvent("ended");
});

test("answer does nothing during an outgoing call; call refuses while a call is up", async () => {
  const since = pbx.mark();
  await ring();
  const callId = await callOf(a);
  assert.deepEqual(await a.run("answer"), { ok: true, value: null });
  assert.deepEqual(await a.run("call", "1003"), { ok: false, error: MSG.onCall });
  assert.deepEqual(await b.run("call", "1003"), { ok: false, error: MSG.onCall });
  await sleep(300);
  assert.equal(pbx.messages((m) => m.index >= since && m.status === 200 && m.callId === callId).length, 0);
  assert.equal(invites(since, "1001").filter((m) => m.uri.startsWith("sip:1003@")).length, 0);
  assert.equal(invites(since, "1002").length, 0);
  assert.deepEqual(await a.events(), [["outgoing", { number: "1002" }]]);
  assert.equal(await b.eval(() => window.T.phone.session.state), "Initial");
});

test("an INVITE that arrives while call waits for the microphone is the one call: the dialled call is not placed", async () => {
  await a.eval(() => (window.T.micMode = "gate"));
  const since = pbx.mark();
  const dialling = a.run("call", "1003");
  await a.waitFor(() => window.T.micGate.length === 1);
  await b.run("call", "1001");
  await a.waitEvent("incoming");
  await a.eval(() => {
    window.T.micMode = "fake";
    window.T.releaseMic();
  });
  assert.deepEqual(await dialling, { ok: false, error: MSG.onCall });
  assert.deepEqual(await a.events(), [["incoming", { number: "1002", name: "1002" }]]);
  assert.equal(invites(since, "1001").length, 0, "no INVITE left A");
  // The incoming call is intact and can be answered.
  await a.run("answer");
  await a.waitEvent("established");
  await b.waitEvent("established");
});

test("the caller giving up while the callee's microphone check waits: answer sends nothing", async () => {
  await b.eval(() => (window.T.micMode = "gate"));
  const since = pbx.mark();
  await ring();
  const callId = await callOf(a);
  const answering = b.run("answer");
  await b.waitFor(() => window.T.micGate.length === 1);
  await a.run("hangup");
  await b.waitEvent("ended");
  await b.eval(() => window.T.releaseMic());
  assert.deepEqual(await answering, { ok: true, value: null });
  await sleep(300);
  assert.equal(pbx.messages((m) => m.index >= since && m.status === 200 && m.callId === callId && m.cseq.method === "INVITE").length, 0);
});

test("the hold rewrite turns sendrecv into sendonly and recvonly into inactive, and nothing else", async () => {
  const sdp = [
    "v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0",
    "m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=sendrecv", "a=x-note:a=sendrecv inside",
    "m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=recvonly",
    "m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=sendonly",
    "m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=inactive", "",
  ].join("\r\n");
  const out = await a.eval(async (s) => {
    const d = await window.T.holdModifier({ type: "offer", sdp: s });
    const bare = await window.T.holdModifier({ type: "offer", sdp: "a=sendrecv" });
    return { type: d.type, sdp: d.sdp, bare: bare.sdp };
  }, sdp);
  assert.equal(out.type, "offer");
  assert.equal(
    out.sdp,
    sdp.replace("\r\na=sendrecv\r\n", "\r\na=sendonly\r\n").replace("\r\na=recvonly\r\n", "\r\na=inactive\r\n"),
  );
  assert.equal(out.bare, "a=sendrecv", "a line without CR LF stays");
});

test("suspend refuses while a call is up; stop ends the call with BYE, then unregisters and reports off", async () => {
  await ring();
  await b.run("answer");
  await a.waitEvent("established");
  await b.waitEvent("established");
  const callId = await callOf(a);
  let since = pbx.mark();
  assert.deepEqual(await a.run("suspend"), { ok: true, value: false });
  await sleep(300);
  assert.equal(await a.state(), "registered");
  assert.equal(pbx.messages((m) => m.index >= since && m.method === "REGISTER").length, 0);

  since = pbx.mark();
  await a.clearEvents();
  assert.deepEqual(await a.run("stop"), { ok: true, value: null });
  const bye = await pbx.waitForMessage((m) => m.method === "BYE", { since });
  assert.equal(bye.callId, callId);
  await b.waitEvent("ended");
  const ev = await a.events();
  assert.deepEqual(ev[0], ["ended"]);
  assert.deepEqual(ev.at(-1), ["state", "off"]);
  await register(a, pbx.sipConfig("1001", { extension: "Front desk" }));
});
