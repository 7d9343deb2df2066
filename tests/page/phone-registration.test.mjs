// The softphone's registration with a real Kamailio over secure WebSocket:
// what it sends, the state it reports, and reconnection with back-off when
// the PBX goes away and comes back.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { trustCertificate, sleep } from "./kit/harness.mjs";
import { phonePage, register } from "./kit/phone.mjs";
import { startPbx } from "../pbx/pbx.mjs";

const USERS = { 1001: "plain-old-secret", 1002: "s3cr3t:with:colons" };
const pbx = await startPbx({ users: USERS });
after(() => pbx.stop());
await trustCertificate(pbx.domain, pbx.certPem);

// The manual clock: reconnects are armed by the phone and fired by the test.
const a = await phonePage({ clock: "manual" });
after(() => a.close());

const registers = (since, user = "1001") =>
  pbx.messages((m) => m.index >= since && m.method === "REGISTER" && m.fromUser === user);
const contactExpires = (m) => Number(/;expires=(\d+)/.exec(m.header("contact") || "")?.[1]);

// Keeps the PBX up (and the phone off) for the next test whatever this one did.
async function reset(page = a) {
  await page.run("stop");
  if (!pbx.running) await pbx.restart();
  await page.eval(() => {
    window.T.events = [];
    window.T.armed = [];
  });
}

test("start registers the extension with its name, domain, agent string and 300 s expiry; stop unregisters", async () => {
  const cases = [
    {
      name: "the full configuration",
      cfg: pbx.sipConfig("1001"),
      uri: "sip:sip.orvanta.app",
      to: "<sip:1001@sip.orvanta.app>",
      display: '"1001"',
    },
    {
      name: "no type, no extension: the user name is the display name",
      cfg: { wsUrl: pbx.wsUrl, username: "1001", password: USERS[1001] },
      uri: "sip:sip.orvanta.app",
      to: "<sip:1001@sip.orvanta.app>",
      display: '"1001"',
    },
    {
      name: "an empty type, a SIP domain of its own and a named extension",
      cfg: { pbxType: "", wsUrl: pbx.wsUrl, username: "1002", password: USERS[1002], sipDomain: "tenant.example", extension: "Front desk" },
      uri: "sip:tenant.example",
      to: "<sip:1002@tenant.example>",
      display: '"Front desk"',
    },
  ];
  for (const c of cases) {
    const since = pbx.mark();
    await a.clearEvents();
    await register(a, c.cfg);
    assert.deepEqual(await a.events(), [["state", "registered"]], c.name);
    const sent = registers(since, c.cfg.username);
    assert.ok(sent.length >= 1, c.name);
    for (const m of sent) {
      assert.equal(m.uri, c.uri, c.name);
      assert.equal(m.header("to"), c.to, c.name);
      assert.ok(m.header("from").startsWith(`${c.display} ${c.to};tag=`), `${c.name}: ${m.header("from")}`);
      assert.equal(m.header("user-agent"), "Orvanta-App/0.1", c.name);
      assert.equal(contactExpires(m), 300, c.name);
    }
    // The password goes only into the digest, never onto the wire.
    assert.ok(!pbx.messages().some((m) => m.text.includes(c.cfg.password)), c.name);

    const stopAt = pbx.mark();
    assert.deepEqual(await a.run("stop"), { ok: true, value: null });
    const un = await pbx.waitForMessage((m) => m.method === "REGISTER" && contactExpires(m) === 0, { since: stopAt });
    assert.equal(un.fromUser, c.cfg.username);
    const ev = await a.events();
    assert.deepEqual(ev.at(-1), ["state", "off"], c.name);
    assert.ok(ev.slice(1, -1).every((e) => e[1] === "connecting"), JSON.stringify(ev));
    assert.equal(await a.state(), "off");
  }
});

test("the SIP domain: sipDomain, else the WebSocket URL's bare host name, else the default SIP host", async () => {
  const cases = [
    [{ wsUrl: "wss://pbx.example.com:8089/ws/path?x=1" }, "pbx.example.com"],
    [{ wsUrl: "ws://10.1.2.3:5066" }, "10.1.2.3"],
    [{ wsUrl: "wss://pbx.example.com:8089/ws", sipDomain: "acme.example" }, "acme.example"],
    [{ wsUrl: "wss://pbx.example.com/ws", sipDomain: "" }, "pbx.example.com"],
    [{ wsUrl: "not a url at all" }, "sip.orvanta.app"],
    [{ wsUrl: "wss://" }, "sip.orvanta.app"],
  ];
  const got = await a.eval((cs) => {
    const p = window.T.phone;
    const saved = p.cfg;
    const out = cs.map(([cfg]) => {
      p.cfg = cfg;
      return p.domain();
    });
    p.cfg = saved;
    return out;
  }, cases);
  assert.deepEqual(got, cases.map((c) => c[1]));
});

test("a lost PBX is retried after 2, 4, 8, 16, 30, 30 s; once registered again the next wait is 2 s", async () => {
  await reset();
  await register(a, pbx.sipConfig("1001"));
  await a.clearEvents();
  await pbx.kill();
  await a.waitFor(() => window.T.pending !== null);
  assert.deepEqual(await a.events(), [["state", "connecting"]]);
  assert.equal(await a.state(), "connecting");
  for (let i = 0; i < 5; i++) {
    await a.fire();
    await a.waitFor((n) => window.T.armed.length === n && window.T.pending !== null, 10000, i + 2);
  }
  assert.deepEqual(await a.armed(), [2000, 4000, 8000, 16000, 30000, 30000]);
  assert.equal(await a.state(), "connecting");

  await pbx.restart();
  const since = pbx.mark();
  await a.fire();
  await a.waitState("registered");
  assert.ok(registers(since).length >= 1);
  assert.equal(await a.hasPending(), false);
  assert.equal(await a.eval(() => window.T.phone.retryDelay), 2000);

  await pbx.kill();
  await a.waitFor(() => window.T.pending !== null);
  assert.deepEqual((await a.armed()).slice(6), [2000]);
});

test("nudge: after 500 ms while connecting (then doubling), nothing while registered or after stop", async () => {
  await reset();
  await register(a, pbx.sipConfig("1001"));

  // Registered: no timer, no REGISTER.
  await pbx.settled();
  let since = pbx.mark();
  await a.eval(() => window.T.phone.nudge());
  await sleep(300);
  assert.deepEqual(await a.armed(), []);
  assert.equal(registers(since).length, 0);

  // Connecting, with a long wait armed: nudge cuts it to 500 ms.
  await pbx.kill();
  await a.waitFor(() => window.T.pending !== null);
  await a.fire();
  await a.waitFor(() => window.T.armed.length === 2 && window.T.pending !== null);
  await a.eval(() => window.T.phone.nudge());
  await a.fire();
  await a.waitFor(() => window.T.armed.length === 4 && window.T.pending !== null);
  assert.deepEqual(await a.armed(), [2000, 4000, 500, 1000]);

  // Stopped: nothing, even with the PBX back.
  await pbx.restart();
  await a.run("stop");
  since = pbx.mark();
  await a.eval(() => {
    window.T.phone.nudge();
    window.T.phone.resume();
  });
  await sleep(500);
  assert.deepEqual(await a.armed(), [2000, 4000, 500, 1000]);
  assert.equal(await a.hasPending(), false);
  assert.equal(await a.state(), "off");
  assert.equal(registers(since).length, 0);
});

test("a reconnect while the connection is up replaces it once and settles registered; a refused registration stays connecting", async () => {
  await reset();
  await register(a, pbx.sipConfig("1001"));
  const first = registers(0).at(-1).callId;
  await a.clearEvents();
  await a.eval(() => window.T.phone.scheduleReconnect());
  assert.deepEqual(await a.armed(), [2000]);
  await a.fire();
  await a.waitFor(() => window.T.events.some((e) => e[1] === "registered"));
  await sleep(300);
  assert.equal(await a.state(), "registered");
  assert.equal(await a.hasPending(), false, "tearing its own connection down schedules nothing");
  assert.deepEqual(await a.armed(), [2000]);
  assert.notEqual(registers(0).at(-1).callId, first, "a new user agent registered");

  // Wrong password: the PBX refuses, the socket stays open, nothing is retried
  // until a nudge, which tries exactly once more.
  await reset();
  const since = pbx.mark();
  assert.deepEqual(await a.run("start", { ...pbx.sipConfig("1002"), password: "wrong" }), { ok: true, value: null });
  await pbx.waitForMessage((m) => m.status === undefined && m.method === "REGISTER" && /Digest/.test(m.header("authorization") || ""), { since });
  await a.waitFor(() => window.T.events.some((e) => e[0] === "state"));
  await sleep(500);
  assert.equal(await a.state(), "connecting");
  assert.equal(await a.hasPending(), false);
  await a.eval(() => window.T.phone.nudge());
  assert.deepEqual(await a.armed(), [500]);
  const again = pbx.mark();
  await a.fire();
  await pbx.waitForMessage((m) => m.method === "REGISTER" && m.fromUser === "1002", { since: again });
  await sleep(500);
  assert.equal(await a.state(), "connecting");
  assert.equal(await a.hasPending(), false);
});

test("stop or suspend during an attempt that waits for the WebSocket: nothing is scheduled; stop stays off for good", async () => {
  for (const op of ["stop", "suspend"]) {
    await reset();
    await register(a, pbx.sipConfig("1001"));
    await pbx.kill();
    // Where the PBX was, a listener that accepts and never answers: the next
    // attempt hangs in its TLS handshake.
    const held = [];
    const blackHole = net.createServer((s) => held.push(s));
    await new Promise((r) => blackHole.listen(pbx.port, pbx.host, r));
    try {
      await a.waitFor(() => window.T.pending !== null);
      await a.fire();
      for (let i = 0; i < 100 && held.length === 0; i++) await sleep(50);
      assert.ok(held.length > 0, "the attempt reached the listener");
      const r = await a.run(op);
      assert.equal(r.ok, true, JSON.stringify(r));
      if (op === "suspend") assert.equal(r.value, true);
      await sleep(300);
      assert.equal(await a.hasPending(), false, op);
      assert.equal(await a.state(), "off", op);
    } finally {
      for (const s of held) s.destroy();
      await new Promise((r) => blackHole.close(r));
    }
    await pbx.restart();
    const since = pbx.mark();
    const armedBefore = (await a.armed()).length;
    await a.eval(() => window.T.phone.nudge());
    await sleep(300);
    assert.equal((await a.armed()).length, armedBefore, `nudge after ${op}`);
    await a.eval(() => window.T.phone.resume());
    if (op === "stop") {
      await sleep(1000);
      assert.equal((await a.armed()).length, armedBefore, "resume after stop");
      assert.equal(await a.state(), "off");
      assert.equal(registers(since).length, 0);
    } else {
      assert.deepEqual((await a.armed()).slice(armedBefore), [500]);
      await a.fire();
      await a.waitState("registered");
    }
  }
});

test("suspend releases the registration and resume registers again after 500 ms", async () => {
  await reset();
  await register(a, pbx.sipConfig("1001"));
  await a.clearEvents();
  const since = pbx.mark();
  assert.deepEqual(await a.run("suspend"), { ok: true, value: true });
  const un = await pbx.waitForMessage((m) => m.method === "REGISTER" && contactExpires(m) === 0, { since });
  assert.equal(un.fromUser, "1001");
  assert.equal(await a.state(), "off");
  assert.deepEqual((await a.events()).at(-1), ["state", "connecting"]);
  await a.eval(() => window.T.phone.nudge());
  assert.deepEqual(await a.armed(), [], "nudge while suspended");
  await a.eval(() => window.T.phone.resume());
  assert.deepEqual(await a.armed(), [500]);
  await a.fire();
  await a.waitState("registered");
  // A second suspend-resume round works the same.
  assert.deepEqual(await a.run("suspend"), { ok: true, value: true });
  await a.eval(() => window.T.phone.resume());
  await a.fire();
  await a.waitState("registered");
});

test("with the browser's own timers the phone comes back by itself after the PBX restarts", async () => {
  await reset();
  const b = await phonePage();
  try {
    await register(b, pbx.sipConfig("1002"));
    await pbx.kill();
    await b.waitState("connecting");
    await pbx.restart();
    await b.waitState("registered", 20000);
    const ev = await b.events();
    assert.deepEqual(ev[0], ["state", "registered"]);
    assert.deepEqual(ev.at(-1), ["state", "registered"]);
    await b.run("stop");
  } finally {
    await b.close();
  }
});
