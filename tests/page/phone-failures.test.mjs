// How the softphone fails: the sentences of start, call and answer, a PBX
// address the page's content policy refuses, and a microphone that is refused
// or missing, with nothing sent to the PBX in each case.
import { test, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { trustCertificate, sleep } from "./kit/harness.mjs";
import { phonePage, peerPhonePage, register } from "./kit/phone.mjs";
import { startPbx } from "../pbx/pbx.mjs";

const pbx = await startPbx({ users: { 1001: "alpha-pw", 1002: "bravo-pw" } });
after(() => pbx.stop());
await trustCertificate(pbx.domain, pbx.certPem);

const a = await phonePage({ media: "stub", mic: "fake" });
const b = await phonePage({ media: "stub", mic: "fake" });
after(() => Promise.all([a.close(), b.close()]));
const MSG = await a.eval(() => window.T.MESSAGES);

afterEach(async () => {
  for (const p of [a, b]) {
    await p.eval(() => {
      window.T.phone.hangup();
      window.T.micMode = "fake";
    });
    await p.waitFor(() => !window.T.phone.session);
    await p.clearEvents();
  }
});

// Each case on a fresh phone: how start settled, the phone's cfg and state.
async function startFresh(cfg) {
  return a.eval(async (c) => {
    const { Phone } = await import("/phone.js");
    const p = new Phone();
    let out;
    try {
      await p.start(c === "__undefined" ? undefined : c);
      out = { ok: true };
    } catch (e) {
      out = { ok: false, error: e.message };
    }
    out.cfgSet = p.cfg !== null;
    out.state = p.state;
    await p.stop();
    return out;
  }, cfg === undefined ? "__undefined" : cfg);
}

test("start refuses an unusable configuration with the sentence for it, before anything connects", async () => {
  const ok = pbx.sipConfig("1001");
  const { wsUrl, username, password } = ok;
  const cases = [
    [{ ...ok, pbxType: "FREESWITCH" }, MSG.oldSystem],
    [{ ...ok, pbxType: "asterisk_ari" }, MSG.oldSystem],
    [{ pbxType: "DEMO", extension: "1001" }, MSG.oldSystem],
    [{ ...ok, pbxType: 7 }, MSG.oldSystem],
    [{ pbxType: "FREESWITCH" }, MSG.oldSystem],
    [{ username, password }, MSG.notSetUp],
    [{ wsUrl, password }, MSG.notSetUp],
    [{ wsUrl, username }, MSG.notSetUp],
    [{ wsUrl: "", username, password }, MSG.notSetUp],
    [{ wsUrl, username: "", password }, MSG.notSetUp],
    [{ wsUrl, username, password: "" }, MSG.notSetUp],
    [{ wsUrl, username: { id: 1 }, password }, MSG.notSetUp],
    [{ wsUrl, username, password: null }, MSG.notSetUp],
    [{ pbxType: null, wsUrl, username, password: [] }, MSG.notSetUp],
    [{}, MSG.notSetUp],
    [null, MSG.notSetUp],
    [undefined, MSG.notSetUp],
    ["wss://sip.orvanta.app/ws", MSG.notSetUp],
  ];
  for (const [cfg, message] of cases) {
    assert.deepEqual(await startFresh(cfg), { ok: false, error: message, cfgSet: false, state: "off" }, JSON.stringify(cfg));
  }
  // Checks passed, but no SIP address can be made: cfg is kept (a reconnect would be worth it).
  for (const cfg of [{ ...ok, username: "10 01" }, { ...ok, username: "a@b" }, { ...ok, sipDomain: "bad domain" }]) {
    assert.deepEqual(await startFresh(cfg), { ok: false, error: MSG.badSettings, cfgSet: true, state: "off" }, JSON.stringify(cfg));
  }
  assert.equal(pbx.messages().length, 0, "nothing reached the PBX");
});

test("a wsUrl the content policy refuses, or no WebSocket URL at all, fails to connect with the error from below", async () => {
  const ok = pbx.sipConfig("1001");
  const cases = [
    ["wss://elsewhere.example/ws", ["connect-src"]],
    ["wss://sip.orvanta.app:8443/ws", ["connect-src"]],
    ["ws://sip.orvanta.app/ws", ["connect-src"]],
    ["wss://127.0.0.1/ws", ["connect-src"]],
    ["https://sip.orvanta.app/ws", []],
    ["sip.orvanta.app", []],
  ];
  for (const [wsUrl, violations] of cases) {
    const r = await a.eval(async (cfg) => {
      const violations = [];
      const onViolation = (e) => violations.push(e.violatedDirective);
      document.addEventListener("securitypolicyviolation", onViolation);
      const { Phone } = await import("/phone.js");
      const p = new Phone();
      let out;
      try {
        await p.start(cfg);
        out = { ok: true };
      } catch (e) {
        out = { ok: false, error: e.message };
      }
      out.cfgSet = p.cfg !== null;
      await p.stop();
      await new Promise((res) => setTimeout(res, 50));
      document.removeEventListener("securitypolicyviolation", onViolation);
      out.violations = violations;
      return out;
    }, { ...ok, wsUrl });
    assert.equal(r.ok, false, wsUrl);
    assert.ok(r.error && !Object.values(MSG).includes(r.error), `${wsUrl}: ${r.error}`);
    assert.equal(r.cfgSet, true, wsUrl);
    assert.deepEqual(r.violations, violations, wsUrl);
  }
  assert.equal(pbx.messages().length, 0);
});

test("call refuses while not registered and for a number that makes no SIP address, before any microphone prompt", async () => {
  const fresh = await a.eval(async () => {
    const { Phone } = await import("/phone.js");
    const p = new Phone();
    try {
      await p.call("1002");
      return "placed";
    } catch (e) {
      return e.message;
    }
  });
  assert.equal(fresh, MSG.notConnected);

  await register(a, pbx.sipConfig("1001"));
  await a.clearEvents();
  const since = pbx.mark();
  for (const number of ["", "12 34", "1002@elsewhere", "<1002>", null, {}]) {
    assert.deepEqual(await a.run("call", number), { ok: false, error: MSG.badNumber }, JSON.stringify(number));
  }
  assert.equal(await a.eval(() => window.T.getUserMediaCalls), 0, "no microphone prompt for a bad number");
  assert.deepEqual(await a.events(), []);
  assert.equal(pbx.messages((m) => m.index >= since).length, 0);

  await pbx.kill();
  await a.waitState("connecting");
  assert.deepEqual(await a.run("call", "1002"), { ok: false, error: MSG.notConnected });
  assert.equal(await a.eval(() => window.T.getUserMediaCalls), 0);
  await pbx.restart();
  await a.run("stop");
  await register(a, pbx.sipConfig("1001"));
});

test("a refused or missing microphone fails call and answer with its sentence, and nothing goes out", async () => {
  await register(a, pbx.sipConfig("1001"));
  await register(b, pbx.sipConfig("1002"));
  await a.clearEvents();
  await b.clearEvents();
  const micFailures = {
    refused: () => (window.T.micMode = "refuse"),
    "no device": () => {
      window.T.micMode = "fake";
      window.T.setGetUserMedia(() => Promise.reject(new DOMException("no device", "NotFoundError")));
    },
    "no capture at all": () => window.T.setGetUserMedia(undefined),
  };
  for (const [name, breakMic] of Object.entries(micFailures)) {
    await a.eval(() => {
      window.T.savedGum = navigator.mediaDevices.getUserMedia;
    });
    // Placing a call.
    let since = pbx.mark();
    await a.eval(breakMic);
    assert.deepEqual(await a.run("call", "1002"), { ok: false, error: MSG.noMic }, name);
    await sleep(300);
    assert.deepEqual(pbx.messages((m) => m.index >= since && m.method === "INVITE"), [], name);
    assert.deepEqual(await a.events(), [], name);
    assert.equal((await a.flags()).session, false, name);

    // Answering: the caller keeps ringing until the call is declined.
    await b.run("call", "1001");
    await a.waitEvent("incoming");
    const callId = await b.eval(() => window.T.phone.session.request.callId);
    assert.deepEqual(await a.run("answer"), { ok: false, error: MSG.noMic }, name);
    await sleep(300);
    assert.deepEqual(pbx.messages((m) => m.callId === callId && m.status >= 200), [], `${name}: no answer sent`);
    assert.equal(await a.eval(() => window.T.phone.session.state), "Initial", name);
    since = pbx.mark();
    await a.eval(() => window.T.phone.hangup());
    await pbx.waitForMessage((m) => m.status === 486 && m.callId === callId, { since });
    await pbx.waitForMessage((m) => m.method === "ACK" && m.callId === callId, { since });
    await b.waitEvent("ended");
    await a.eval(() => {
      window.T.setGetUserMedia(window.T.savedGum);
      window.T.micMode = "fake";
    });
    await a.waitFor(() => !window.T.phone.session);
    await a.clearEvents();
    await b.clearEvents();
  }
});

test("a microphone the media engine cannot open fails call and answer the same way", async () => {
  // A page of its own runner whose capture device does not exist.
  const c = await peerPhonePage({}, ["--audio-source", "nosuchsource", "--webview-cert", `${pbx.domain}=${pbx.certFile}`]);
  try {
    await a.run("stop"); // 1001 is c's alone
    await register(c, pbx.sipConfig("1001"));
    await register(b, pbx.sipConfig("1002"));
    await c.clearEvents();
    assert.deepEqual(await c.run("call", "1002"), { ok: false, error: MSG.noMic });
    assert.deepEqual(await c.events(), []);
    await b.run("call", "1001");
    await c.waitEvent("incoming");
    const callId = await b.eval(() => window.T.phone.session.request.callId);
    assert.deepEqual(await c.run("answer"), { ok: false, error: MSG.noMic });
    await pbx.settled();
    assert.deepEqual(pbx.messages((m) => m.callId === callId && m.status >= 200), []);
    assert.equal(pbx.messages((m) => m.method === "INVITE" && m.fromUser === "1001" && m.toUser === "1002").length, 0);
    await c.eval(() => window.T.phone.hangup());
    await b.waitEvent("ended");
  } finally {
    await c.close();
  }
});
