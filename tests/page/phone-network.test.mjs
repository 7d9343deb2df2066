// The softphone on a network that fails quietly: its connection check (an
// OPTIONS now and then, timed here in tenths of seconds instead of tens) keeps
// a healthy idle registration alone, notices a PBX that stops answering with
// its socket open, and is run at once by nudge; a reconnect asked for during a
// call waits for the call's end.
import { test, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { trustCertificate } from "./kit/harness.mjs";
import { phonePage, register } from "./kit/phone.mjs";
import { startPbx } from "../pbx/pbx.mjs";

const pbx = await startPbx({ users: { 1001: "alpha-pw", 1002: "bravo-pw" } });
after(() => pbx.stop());
await trustCertificate(pbx.domain, pbx.certPem);

// a: checked often, with a generous time for each answer; b: a call partner.
const a = await phonePage({ media: "stub", mic: "fake", clock: "manual", check: { everyMs: 100, answerMs: 3000 } });
const b = await phonePage({ media: "stub", mic: "fake" });
after(() => Promise.all([a.close(), b.close()]));
await register(b, pbx.sipConfig("1002"));

const options = (since) => pbx.messages((m) => m.index >= since && m.method === "OPTIONS" && m.fromUser === "1001");
const registerIds = (since) => new Set(pbx.messages((m) => m.index >= since && m.method === "REGISTER" && m.fromUser === "1001").map((m) => m.callId));

// a registered afresh, with no events and no reconnect armed.
async function fresh(check) {
  await a.run("stop");
  await a.eval((c) => {
    const p = window.T.phone;
    p.checkEveryMs = c.everyMs;
    p.checkAnswerMs = c.answerMs;
    window.T.armed = [];
    window.T.pending = null;
  }, check);
  await register(a, pbx.sipConfig("1001"));
  await a.clearEvents();
}

afterEach(async () => {
  pbx.thaw();
  for (const p of [a, b]) await p.eval(() => window.T.phone.hangup());
  for (const p of [a, b]) await p.waitFor(() => !window.T.phone.session);
});

test("a healthy idle registration is checked hundreds of times without a false alarm", async () => {
  await fresh({ everyMs: 100, answerMs: 3000 });
  const since = pbx.mark();
  // 300 answered checks: at the app's pace (one every 20 s) well over an hour.
  await pbx.waitForMessage(() => options(since).length >= 300, { since, timeoutMs: 240000 });
  assert.deepEqual(await a.events(), [], "no state change");
  assert.equal(await a.state(), "registered");
  assert.deepEqual(await a.armed(), [], "no reconnect");
  assert.equal(registerIds(since).size, 0, "no new registration");
});

test("a PBX that stops answering with its socket open is noticed: connecting, back-off, registered again once it answers", async () => {
  await fresh({ everyMs: 500, answerMs: 1000 });
  pbx.freeze();
  await a.waitFor(() => window.T.events.some((e) => e[0] === "state" && e[1] === "connecting"), 10000);
  assert.equal(await a.state(), "connecting");
  assert.deepEqual(await a.armed(), [2000]);
  const before = await a.eval(() => window.T.phone.registerer.request.callId);
  pbx.thaw();
  await a.fire();
  await a.waitState("registered", 15000);
  assert.notEqual(await a.eval(() => window.T.phone.registerer.request.callId), before, "a new user agent registered");
});

test("nudge while registered checks the connection at once: nothing happens while the PBX answers, a silent one is noticed", async () => {
  // No periodic check in the way: only the nudge's.
  await fresh({ everyMs: 600000, answerMs: 1500 });
  const since = pbx.mark();
  await a.eval(() => window.T.phone.nudge());
  await pbx.waitForMessage((m) => m.method === "OPTIONS" && m.fromUser === "1001", { since });
  await pbx.settled(300);
  assert.deepEqual(await a.events(), []);
  assert.equal(await a.state(), "registered");
  assert.deepEqual(await a.armed(), []);

  pbx.freeze();
  await a.eval(() => window.T.phone.nudge());
  await a.waitFor(() => window.T.events.some((e) => e[0] === "state" && e[1] === "connecting"), 10000);
  assert.deepEqual(await a.armed(), [2000]);
  pbx.thaw();
  await a.fire();
  await a.waitState("registered", 15000);
});

test("during a call with its registration refused: nudge renews it on the call's connection, a reconnect waits for the call's end", async () => {
  await fresh({ everyMs: 600000, answerMs: 3000 });
  assert.deepEqual(await a.run("call", "1002"), { ok: true, value: null });
  await b.waitEvent("incoming");
  await b.run("answer");
  await a.waitEvent("established");
  const callId = await a.eval(() => window.T.phone.session.request.callId);
  const regId = await a.eval(() => window.T.phone.registerer.request.callId);
  // The PBX refuses a refresh made with a wrong password, and keeps refusing.
  // (Without the earlier answer to its challenge, which it would still accept.)
  await a.eval(() => {
    const p = window.T.phone;
    p.ua.options.authorizationPassword = "wrong";
    delete p.registerer.request.headers.Authorization;
    p.registerer.register();
  });
  await a.waitFor(() => window.T.events.some((e) => e[0] === "state" && e[1] === "connecting"));
  const since = pbx.mark();
  await a.eval(() => window.T.phone.nudge());
  await a.eval(() => window.T.phone.scheduleReconnect());
  await pbx.waitForMessage((m) => m.method === "REGISTER" && m.fromUser === "1001" && /Digest/.test(m.header("authorization") || ""), { since });
  await pbx.settled(300);
  assert.deepEqual(await a.armed(), [], "nothing armed while the call is up");
  const sent = pbx.messages((m) => m.index >= since && m.fromUser === "1001" && m.method !== undefined);
  assert.ok(sent.every((m) => m.method === "REGISTER" && m.callId === regId), "only the renewal, on the same registration");
  assert.equal(pbx.messages((m) => m.index >= since && m.callId === callId).length, 0, "nothing for the call");
  assert.equal(await a.eval(() => window.T.phone.session.state), "Established");
  assert.equal(await a.state(), "connecting");

  await b.run("hangup");
  await a.waitEvent("ended");
  assert.deepEqual(await a.armed(), [500], "armed once the call is over");
  await a.fire();
  await a.waitState("registered", 10000);
  assert.notEqual(await a.eval(() => window.T.phone.registerer.request.callId), regId, "a new user agent registered");
});

test("stop ends the call in every state, at once and once, even while the PBX is silent", async () => {
  const reach = {
    "outgoing ringing": async () => {
      await a.run("call", "1002");
      await b.waitEvent("incoming");
      return "Establishing";
    },
    // The CANCEL goes to a frozen PBX: no answer ever ends the call.
    cancelling: async () => {
      await a.run("call", "1002");
      await b.waitEvent("incoming");
      pbx.freeze();
      await a.run("hangup");
      return "Terminating";
    },
    "incoming ringing": async () => {
      await b.run("call", "1001");
      await a.waitEvent("incoming");
      return "Initial";
    },
    established: async () => {
      await a.run("call", "1002");
      await b.waitEvent("incoming");
      await b.run("answer");
      await a.waitEvent("established");
      return "Established";
    },
    held: async () => {
      await reach.established();
      const since = pbx.mark();
      assert.deepEqual(await a.run("setHeld", true), { ok: true, value: null });
      await pbx.waitForMessage((m) => m.status === 200 && m.cseq && m.cseq.method === "INVITE", { since });
      assert.equal((await a.flags()).held, true);
      return "Established";
    },
  };
  for (const [name, to] of Object.entries(reach)) {
    await fresh({ everyMs: 600000, answerMs: 3000 });
    await b.clearEvents();
    assert.equal(await to(), await a.eval(() => window.T.phone.session.state), name);
    await a.clearEvents();
    const r = await a.run("stop");
    assert.deepEqual(r, { ok: true, value: null }, name);
    const events = await a.events();
    assert.deepEqual(events.filter((e) => e[0] === "ended"), [["ended"]], name);
    assert.deepEqual(events.at(-1), ["state", "off"], name);
    assert.ok(events.findIndex((e) => e[0] === "ended") < events.length - 1, name);
    assert.equal(await a.eval(() => window.T.phone.session), null, name);
    pbx.thaw();
    await b.eval(() => window.T.phone.hangup());
    await b.waitFor(() => !window.T.phone.session, 10000);
  }
});
