// The demo workspace in the real page: its request handler, sample data,
// recording and phone. Nothing of it may reach the native commands.
import { test, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { openPage, fakeCommand, sleep } from "./kit/harness.mjs";

const page = await openPage();
after(() => page.close());

let nativeCalls = [];
beforeEach(async () => {
  // Demo data lives in the page: every test starts from a fresh load.
  await page.reload();
  nativeCalls = [];
  for (const cmd of ["api", "recording"]) {
    await fakeCommand(cmd, (args) => {
      nativeCalls.push(cmd);
      throw "network";
    });
  }
});
after(async () => {
  await fakeCommand("api", null);
  await fakeCommand("recording", null);
});

// Sends requests through the demo handler: [method, path, body] each, answered
// as { status, body } with the body parsed.
function demo(requests) {
  return page.eval(async (reqs) => {
    const { demoFetch } = await import("./demo.js");
    const out = [];
    for (const [method, path, body, form] of reqs) {
      const r = await demoFetch(method, path, form ?? null, body === undefined ? null : JSON.stringify(body));
      out.push({ status: r.status, body: JSON.parse(r.body) });
    }
    return out;
  }, requests);
}

test("signing in to the demo takes any e-mail with the demo password, and nothing leaves the page", async () => {
  const r = await page.eval(async () => {
    const m = await import("./api.js");
    const record = await m.Api.login("demo", "  someone@anywhere.test ", "plum");
    const wrong = await m.Api.login("demo", "a@b.c", "Plum").then(() => null, (e) => [e.status, e.message]);
    const api = new m.Api({ ...record, accessToken: "stale" });
    const renewed = await api.refresh();
    return { json: JSON.stringify(record), wrong, renewed, token: api.session.accessToken };
  });
  const record = JSON.parse(r.json);
  assert.deepEqual(Object.keys(record), ["accessToken", "refreshToken", "name", "userEmail", "role", "agentId",
    "agentCode", "pbxExtension", "orgId", "orgName", "workspace"]);
  assert.equal(record.role, "ORG_ADMIN");
  assert.equal(record.agentId, "demo-agent");
  assert.equal(record.agentCode, "A101");
  assert.equal(record.pbxExtension, "1001");
  assert.equal(record.orgId, "demo-org");
  assert.equal(record.workspace, "demo");
  assert.equal(record.refreshToken, record.accessToken);
  for (const k of ["accessToken", "name", "userEmail", "orgName"]) assert.ok(record[k], k);
  assert.deepEqual(r.wrong, [401, 'In the demo workspace the password is "plum".']);
  assert.equal(r.renewed, true);
  assert.equal(r.token, record.accessToken);
  assert.deepEqual(nativeCalls, []);
});

test("only the workspace demo is the demo under the shell; outside it a demo query makes every workspace the demo", async () => {
  await page.load("index.html?demo=");
  const r = await page.eval(async () => {
    const { isDemo, DEMO_WORKSPACE } = await import("./demo.js");
    const ask = () => [isDemo("demo"), isDemo("acme"), isDemo(undefined), isDemo("Demo")];
    const shell = ask();
    const bridge = window.__ORVANTA__;
    delete window.__ORVANTA__;
    try {
      return { shell, browser: ask(), name: DEMO_WORKSPACE };
    } finally {
      window.__ORVANTA__ = bridge;
    }
  });
  assert.deepEqual(r, { shell: [true, false, false, false], browser: [true, true, true, true], name: "demo" });
  await page.load("index.html?x=demo");
  const plain = await page.eval(async () => {
    const { isDemo } = await import("./demo.js");
    const bridge = window.__ORVANTA__;
    delete window.__ORVANTA__;
    try {
      return [isDemo("demo"), isDemo("acme")];
    } finally {
      window.__ORVANTA__ = bridge;
    }
  });
  assert.deepEqual(plain, [true, false]);
  await page.load("index.html");
});

test("the sample data hangs together: calls newest first, contacts from the calls, agents, policy and balance", async () => {
  const [calls, contacts, agents, paused, rights, policy, balance, presence, sip] = await demo([
    ["GET", "/api/calls/in-org/demo-org?page=3&size=1"],
    ["GET", "/api/contacts/all?orgId=demo-org"],
    ["GET", "/api/org/demo-org/live/agents"],
    ["GET", "/api/org/demo-org/agent-state/paused"],
    ["GET", "/api/org/demo-org/agent-state/permissions"],
    ["GET", "/api/org/demo-org/pbx/policy"],
    ["GET", "/api/airtime/balance/demo-org"],
    ["GET", "/api/org/demo-org/presence/mine"],
    ["GET", "/api/agents/demo-agent/sip-config"],
  ]).then((rs) => rs.map((x) => (assert.equal(x.status, 200), x.body)));

  const list = calls.content;
  assert.deepEqual(list.map((c) => c.id), ["c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"]);
  const minutes = list.map((c) => (Date.parse(list[0].startTime) - Date.parse(c.startTime)) / 60000);
  assert.deepEqual(minutes, [0, 32, 65, 154, 1494, 1614, 2944, 3094]);
  assert.ok(list.every((c) => /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/.test(c.startTime)));
  assert.deepEqual(list.map((c) => c.duration), [312, 45, 0, 128, 905, 64, 0, 210]);
  assert.deepEqual(list.map((c) => c.status), ["ANSWERED", "ANSWERED", "MISSED", "ANSWERED", "ANSWERED", "ANSWERED", "MISSED", "ANSWERED"]);
  assert.deepEqual(list.map((c) => c.recordingUrl), ["demo-0.wav", "demo-1.wav", null, "demo-3.wav", "demo-4.wav", "demo-5.wav", null, "demo-7.wav"]);
  // Outgoing calls (1, 3, 7) come from the demo user; the others reach them.
  const other = list.map((c, i) => ([1, 3, 7].includes(i)
    ? (assert.equal(c.callerNumber, "1001"), { number: c.receiverNumber, name: c.receiverName })
    : (assert.equal(c.receiverNumber, "1001"), { number: c.callerNumber, name: c.callerName })));
  assert.deepEqual([other[1].number, other[1].name, other[7].number], ["1004", "Support queue", "1002"]);
  for (const i of [0, 2, 3, 4, 5, 6]) assert.match(other[i].number, /^0\d{3} \d{3} \d{3}$/);
  assert.deepEqual([2, 5].map((i) => other[i].name ?? null), [null, null]);
  assert.ok(list.every((c) => c.disposition === undefined));

  assert.deepEqual(contacts.map((c) => c.id), ["p0", "p1", "p2", "p3", "p4", "p5", "p6"]);
  assert.deepEqual(contacts.map((c) => c.favorite), [true, true, false, false, false, false, false]);
  for (const [row, call] of [[0, 6], [1, 0], [2, 3], [3, 4]]) {
    assert.deepEqual([contacts[row].name, contacts[row].phoneNumber], [other[call].name, other[call].number]);
  }
  assert.equal(contacts[3].company, contacts[3].name);
  assert.ok(!other.some((o) => o.number === contacts[4].phoneNumber));
  assert.deepEqual(contacts.slice(5).map((c) => c.phoneNumber), ["1002", "1004"]);
  assert.equal(contacts[6].name, "Support queue");

  assert.deepEqual(agents.agents.map((a) => [a.id, a.extension, a.sipId, a.state, a.archived, a.deactivated]), [
    ["demo-agent", "1001", "1001", "AVAILABLE", false, false],
    ["a2", "1002", "1002", "ON_CALL", false, false],
    ["a3", "1003", "1003", "PAUSED", false, false],
    ["a6", "1006", "1006", "AVAILABLE", false, false],
    ["a7", "1007", "1007", "RINGING", false, false],
    ["a4", "1005", "1005", "OFFLINE", false, false],
  ]);
  assert.equal(agents.agents[1].name, contacts[5].name);
  assert.deepEqual(paused.map((p) => [p.agentId, p.extension, p.reasonLabel, p.autoPaused]), [["a3", "1003", "Lunch", false]]);
  assert.deepEqual(rights.map((e) => [e.role, e.version, Object.keys(e.rights).length, Object.values(e.rights).every((v) => v === true)]),
    [["ORG_ADMIN", 1, 9, true]]);
  assert.equal(rights[0].rights.MONITOR_BARGE, true);
  assert.deepEqual(policy, {
    version: 1,
    configuration: {
      timezone: "Africa/Nairobi", scheduleEnabled: true, closedDestination: { type: "VOICEMAIL", value: "1001" },
      businessHours: [], breakHours: [], holidays: [], inboundAllowOnly: false, outboundAllowOnly: false,
      numberRules: [{ direction: "INBOUND", action: "BLOCK", pattern: "+254700000001" }], recording: "DEFAULT",
    },
  });
  assert.deepEqual(balance, { balance: 2467.83 });
  assert.deepEqual(presence, { extension: "1001", state: "AVAILABLE" });
  assert.deepEqual(sip, { pbxType: "DEMO", extension: "1001" });
});

test("the first live-calls request fixes when the call started; later ones keep it", async () => {
  const before = Date.now();
  const [first] = await demo([["GET", "/api/org/demo-org/live/calls"]]);
  await sleep(1200);
  const [second] = await demo([["GET", "/api/org/demo-org/live/calls?again=1"]]);
  assert.equal(first.body.known, true);
  const call = first.body.calls[0];
  assert.equal(first.body.calls.length, 1);
  assert.deepEqual(
    [call.channelId, call.extension, call.sipId, call.state, call.monitorSessionId, call.monitorMode, call.monitoredBy, call.otherAgent],
    ["ch1", "1002", "1002", "CONNECTED", null, null, null, undefined]);
  assert.match(call.otherParty, /^\+254\d{9}$/);
  const since = Date.parse(call.since);
  assert.ok(since >= before - 180000 - 1000 && since <= Date.now() - 180000, call.since);
  assert.equal(second.body.calls[0].since, call.since);
});

test("monitoring marks the one live call, switches its mode and clears it", async () => {
  const rs = await demo([
    ["POST", "/api/org/demo-org/monitoring/start", { agentExtension: "1007", mode: "WHISPER" }],
    ["GET", "/api/org/demo-org/live/calls"],
    ["POST", "/api/org/demo-org/monitoring/m1/mode", { mode: "BARGE" }],
    ["GET", "/api/org/demo-org/live/calls"],
    ["GET", "/api/org/demo-org/monitoring/m1"],
    ["DELETE", "/api/org/demo-org/monitoring/m1"],
    ["GET", "/api/org/demo-org/live/calls"],
  ]);
  const pick = (r) => [r.body.calls[0].monitorSessionId, r.body.calls[0].monitorMode, r.body.calls[0].monitoredBy];
  assert.deepEqual(rs.map((r) => r.status), [200, 200, 200, 200, 404, 200, 200]);
  assert.deepEqual(rs[0].body, {});
  assert.deepEqual(pick(rs[1]), ["m1", "WHISPER", "1001"]);
  assert.deepEqual(pick(rs[3]), ["m1", "BARGE", "1001"]);
  assert.deepEqual(pick(rs[6]), [null, null, null]);
});

test("starting to monitor rings the signed-in demo phone, answerable, and stopping ends that call", async () => {
  for (const [mode, label] of [["LISTEN", "Listen"], ["WHISPER", "Whisper"], ["BARGE", "Join"]]) {
    await page.reload();
    const r = await page.eval(async (m) => {
      const { DemoPhone, demoFetch } = await import("./demo.js");
      const phone = new DemoPhone();
      window.__phone = phone;
      const events = [];
      for (const name of ["incoming", "established", "ended"]) {
        phone.addEventListener(name, (e) => events.push([name, e.detail ?? null]));
      }
      const rang = new Promise((res, rej) => {
        phone.addEventListener("incoming", res, { once: true });
        setTimeout(() => rej(new Error("the demo phone was not rung")), 5000);
      });
      const reply = await demoFetch("POST", "/api/org/demo-org/monitoring/start", null, JSON.stringify({ agentExtension: "1002", mode: m }));
      await rang;
      await phone.answer();
      const during = phone.session;
      await demoFetch("DELETE", "/api/org/demo-org/monitoring/m1", null, null);
      window.__phone = null;
      return { status: reply.status, during, events, after: phone.session };
    }, mode);
    assert.deepEqual(r, {
      status: 200,
      during: { number: "1002" },
      events: [["incoming", { number: "1002", name: `${label}: Peter Mwangi` }], ["established", null], ["ended", null]],
      after: null,
    }, mode);
  }
});

test("a demo phone already on a call is not rung for monitoring", async () => {
  const r = await page.eval(async () => {
    const { DemoPhone, demoFetch } = await import("./demo.js");
    const phone = new DemoPhone();
    window.__phone = phone;
    await phone.call("0712345678");
    const incoming = [];
    phone.addEventListener("incoming", (e) => incoming.push(e.detail));
    await demoFetch("POST", "/api/org/demo-org/monitoring/start", null, JSON.stringify({ agentExtension: "1002", mode: "LISTEN" }));
    // Well past the moment the ring would come.
    await new Promise((res) => setTimeout(res, 1500));
    window.__phone = null;
    return { incoming, session: phone.session };
  });
  assert.deepEqual(r, { incoming: [], session: { number: "0712345678" } });
});

test("archiving sets an agent offline and archived; unarchiving keeps it offline", async () => {
  const rs = await demo([
    ["PATCH", "/api/agents/a6/archive", {}],
    ["GET", "/api/org/demo-org/live/agents"],
    ["PATCH", "/api/agents/a6/unarchive", {}],
    ["GET", "/api/org/demo-org/live/agents"],
    ["PATCH", "/api/agents/demo%2Dagent/archive", {}],
    ["PATCH", "/api/agents/nobody/archive", {}],
    ["GET", "/api/agents/a2/archive"],
    ["PATCH", "/api/agents/a/2/archive", {}],
    ["PATCH", "/api/agents/%E0%A4%A/archive", {}],
  ]);
  const a6 = (r) => r.body.agents.find((a) => a.id === "a6");
  assert.deepEqual(rs.map((r) => r.status), [200, 200, 200, 200, 200, 404, 404, 404, 404]);
  assert.deepEqual([rs[0].body.id, rs[0].body.archived, rs[0].body.state], ["a6", true, "OFFLINE"]);
  assert.deepEqual([a6(rs[1]).archived, a6(rs[1]).state], [true, "OFFLINE"]);
  assert.deepEqual([a6(rs[3]).archived, a6(rs[3]).state], [false, "OFFLINE"]);
  assert.equal(rs[4].body.id, "demo-agent");
  for (const r of rs.slice(5)) assert.deepEqual(r.body, {});

  // Through the client, an unknown agent reads as the service's 404.
  const err = await page.eval(async () => {
    const m = await import("./api.js");
    const api = new m.Api(await m.Api.login("demo", "x@y.z", "plum"));
    return api.archiveAgent("ghost").then(() => null, (e) => [e.status, e.message]);
  });
  assert.deepEqual(err, [404, "Not found."]);
});

test("two saves of the same loaded policy: the first raises the version, the second is refused with 409", async () => {
  const r = await page.eval(async () => {
    const m = await import("./api.js");
    const api = new m.Api(await m.Api.login("demo", "x@y.z", "plum"));
    const loaded = await api.pbxPolicy();
    const changed = { ...loaded.configuration, holidays: [{ name: "Party", start: "2030-01-01", end: "2030-01-01" }] };
    const first = await api.savePbxPolicy(loaded.version, changed);
    const second = await api.savePbxPolicy(loaded.version, { ...loaded.configuration, scheduleEnabled: false })
      .then(() => null, (e) => [e.status, e.message, e instanceof m.ApiError]);
    const now = await api.pbxPolicy();
    return { first, second, now };
  });
  assert.equal(r.first.version, 2);
  assert.deepEqual(r.first.configuration.holidays, [{ name: "Party", start: "2030-01-01", end: "2030-01-01" }]);
  assert.deepEqual(r.second, [409, "Request failed (409).", true]);
  assert.deepEqual(r.now, r.first);
});

test("presence takes every field of a PUT body and keeps the rest", async () => {
  const rs = await demo([
    ["PUT", "/api/org/demo-org/presence/mine", { state: "AWAY", note: "back soon" }],
    ["PUT", "/api/org/demo-org/presence/mine", { state: "LUNCH_BREAK" }],
    ["PUT", "/api/org/demo-org/presence/mine", [1, 2]],
    ["PUT", "/api/org/demo-org/presence/mine"],
    ["GET", "/api/org/demo-org/presence/mine"],
  ]);
  assert.deepEqual(rs[0].body, { extension: "1001", state: "AWAY", note: "back soon" });
  for (const r of rs.slice(1)) assert.deepEqual(r.body, { extension: "1001", state: "LUNCH_BREAK", note: "back soon" });
});

test("requests the demo does not know get 404", async () => {
  const paths = [
    ["GET", "/api/nope"],
    ["GET", "/api/contacts/all/extra"],
    ["GET", "/api/contacts/allx"],
    ["GET", "/login/more"],
    ["POST", "/api/org/demo-org/monitoring/m1/mode/extra"],
    ["PUT", "/api/org/demo-org/pbx/policy/x"],
    ["GET", "/api/calls/in-org"],
    ["GET", ""],
  ];
  const rs = await demo(paths);
  assert.deepEqual(rs, paths.map(() => ({ status: 404, body: {} })));
  const viaClient = await page.eval(async () => {
    const m = await import("./api.js");
    const api = new m.Api(await m.Api.login("demo", "x@y.z", "plum"));
    return api.authed("GET", "/api/unknown/thing").then(() => null, (e) => [e.status, e.message]);
  });
  assert.deepEqual(viaClient, [404, "Not found."]);
  assert.deepEqual(nativeCalls, []);
});

test("the demo recording is a 64044-byte WAV: mono 16-bit PCM at 8000 Hz, 440 Hz first, then 554 Hz", async () => {
  const bytes = Buffer.from(await page.eval(async () => {
    const m = await import("./api.js");
    const api = new m.Api(await m.Api.login("demo", "x@y.z", "plum"));
    return Array.from(new Uint8Array(await api.recording("demo-0.wav")));
  }));
  assert.deepEqual(nativeCalls, []);
  assert.equal(bytes.length, 64044);
  const header = {
    riff: bytes.toString("latin1", 0, 4), size: bytes.readUInt32LE(4), wave: bytes.toString("latin1", 8, 12),
    fmt: bytes.toString("latin1", 12, 16), fmtSize: bytes.readUInt32LE(16), format: bytes.readUInt16LE(20),
    channels: bytes.readUInt16LE(22), rate: bytes.readUInt32LE(24), byteRate: bytes.readUInt32LE(28),
    align: bytes.readUInt16LE(32), bits: bytes.readUInt16LE(34), data: bytes.toString("latin1", 36, 40),
    dataSize: bytes.readUInt32LE(40),
  };
  assert.deepEqual(header, {
    riff: "RIFF", size: 64036, wave: "WAVE", fmt: "fmt ", fmtSize: 16, format: 1, channels: 1, rate: 8000,
    byteRate: 16000, align: 2, bits: 16, data: "data", dataSize: 64000,
  });
  const samples = Array.from({ length: 32000 }, (_, i) => bytes.readInt16LE(44 + 2 * i));
  assert.ok(samples.every((s) => Math.abs(s) <= 6000));
  assert.ok(Math.max(...samples) > 5900);
  // Strength of a frequency over one half second (a single DFT bin).
  const power = (from, hz) => {
    let re = 0;
    let im = 0;
    for (let i = from; i < from + 4000; i++) {
      re += samples[i] * Math.cos((2 * Math.PI * hz * i) / 8000);
      im += samples[i] * Math.sin((2 * Math.PI * hz * i) / 8000);
    }
    return Math.hypot(re, im);
  };
  for (const [from, tone, other] of [[0, 440, 554], [4000, 554, 440], [8000, 440, 554], [28000, 554, 440]]) {
    assert.ok(power(from, tone) > 50 * power(from, other), `${tone} Hz expected at sample ${from}`);
  }
  // Near full strength: a pure tone of amplitude 6000 over 4000 samples gives 12,000,000.
  assert.ok(power(0, 440) > 11.5e6);
});

test("the demo phone: registers, places and answers calls, and a hang-up before the answer cancels it", async () => {
  const r = await page.eval(async () => {
    const { DemoPhone } = await import("./demo.js");
    const phone = new DemoPhone();
    const events = [];
    for (const name of ["state", "incoming", "outgoing", "established", "ended"]) {
      phone.addEventListener(name, (e) => events.push([name, e.detail ?? null]));
    }
    const details = [];
    phone.on("incoming", (d) => details.push(d));
    const wait = (ms) => new Promise((res) => setTimeout(res, ms));
    const log = {};
    log.initial = [phone.state, phone.session, phone.incoming, phone.muted, phone.held, "cfg" in phone, "resume" in phone];
    await phone.start({ wsUrl: "ignored" });
    log.started = events.splice(0);

    await phone.call("0712345678");
    log.calling = [phone.session, phone.incoming];
    await wait(1000);
    phone.hangup();
    await wait(1000);
    log.cancelled = events.splice(0);

    await phone.call("1002");
    await wait(1700);
    phone.setMuted(true);
    await phone.setHeld(true);
    log.flags = [phone.muted, phone.held];
    phone.hangup();
    phone.hangup();
    log.placed = events.splice(0);

    phone.ring();
    log.ringing = [phone.session, phone.incoming];
    await phone.answer();
    await phone.stop();
    log.answered = events.splice(0);
    phone.ring("555", undefined);
    log.rung = events.splice(0);
    log.details = details;
    log.after = [phone.state, phone.session];
    phone.nudge();
    phone.scheduleReconnect();
    phone.dtmf("5");
    return log;
  });
  assert.deepEqual(r.initial, ["registered", null, false, false, false, false, false]);
  assert.deepEqual(r.started, [["state", "registered"]]);
  assert.deepEqual(r.calling, [{ number: "0712345678" }, false]);
  assert.deepEqual(r.cancelled, [["outgoing", { number: "0712345678" }], ["ended", null]]);
  assert.deepEqual(r.flags, [true, true]);
  assert.deepEqual(r.placed, [["outgoing", { number: "1002" }], ["established", null], ["ended", null]]);
  assert.equal(r.ringing[1], true);
  assert.match(r.ringing[0].number, /^0\d{3} \d{3} \d{3}$/);
  const [incoming, ...rest] = r.answered;
  assert.equal(incoming[0], "incoming");
  assert.equal(incoming[1].number, r.ringing[0].number);
  assert.ok(incoming[1].name);
  assert.deepEqual(rest, [["established", null], ["ended", null], ["state", "off"]]);
  assert.deepEqual(r.rung, [["incoming", { number: "555", name: "" }]]);
  assert.deepEqual(r.details.map((d) => d.number), [r.ringing[0].number, "555"]);
  assert.deepEqual(r.after, ["registered", { number: "555" }]);
});
