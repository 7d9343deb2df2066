// Recents with the recording player, contacts, the account sheet's
// extensions and the status chip, against scripted service replies.
import { test, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { fakeCommand, sleep, until } from "./kit/harness.mjs";
import { FakeService, SESSION, deferred, reply, restart, rows, servicePage, visible } from "./kit/service.mjs";
import { manualClock } from "./kit/clock.mjs";

const service = new FakeService();
const page = await servicePage(service);
after(() => page.close());
beforeEach(async () => {
  service.reset();
  await fakeCommand("recording", () => { throw "http 404"; });
});

const RECENTS = /^\/api\/calls\/in-org\//;
const RED = "rgb(197, 34, 31)"; // missed-call red as text

// Records what the phone is asked to call, and the object URLs made and released.
const instrument = () => page.eval(() => {
  window.__calls = [];
  window.__phone.call = (n) => { window.__calls.push(n); return Promise.resolve(); };
  window.__blobs = [];
  window.__revoked = [];
  const make = URL.createObjectURL.bind(URL);
  const drop = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (b) => { const u = make(b); window.__blobs.push({ url: u, type: b.type, size: b.size }); return u; };
  URL.revokeObjectURL = (u) => { window.__revoked.push(u); drop(u); };
  return true;
});

async function home(setup) {
  if (setup) setup();
  await restart(page, service, SESSION);
  await page.waitFor(() => !document.getElementById("home").hidden);
  await instrument();
}

const now = new Date();
const todayAt = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 9, 5).toISOString();
const longAgo = new Date(now.getFullYear() - 1, 2, 14, 18, 30).toISOString();

const CALLS = [
  { callerNumber: "0711 222 333", callerName: "Wanjiru Kamau", status: "COMPLETED", disposition: "NO ANSWER", duration: 0, startTime: todayAt },
  { callerNumber: "0722", callerName: null, status: "ABANDONED", startTime: longAgo },
  { callerNumber: "1001", receiverNumber: "0733", receiverName: "Musa", status: "MISSED", disposition: "NO ANSWER", duration: 65, recordingUrl: "calls/x.wav" },
  { callerNumber: "0744", callerName: "Achieng Otieno", status: "ANSWERED", duration: 3725, recordingUrl: "rec/a.MP3?sig=1", startTime: todayAt },
  { callerNumber: null, callerName: null, status: "ANSWERED", duration: 12.9 },
  { callerNumber: "0755", callerName: "Two Chars", status: "NO  ANSWER" },
  { callerNumber: "0766", callerName: "No-Answer", status: "", disposition: "no-answer" },
  { callerNumber: 1001, receiverNumber: "1004", receiverName: "Support queue", status: "ANSWERED", duration: "7" },
];

test("recents: direction, missed rule, labels, titles, tooltips, avatars and play buttons", async () => {
  await home(() => service.on("GET", RECENTS, () => reply(200, { content: CALLS })));
  await page.waitFor(() => document.querySelectorAll("#recents li").length === 8);
  const r = await rows(page, "recents");
  const short = r.map((x) => [x.title, x.sub, x.cls, x.tip, x.avatar, Boolean(x.play)]);
  assert.deepEqual(short, [
    ["Wanjiru Kamau", "Missed", "missed", "Call 0711 222 333", "WK", false],
    ["0722", "Missed", "missed", "Call 0722", "icon", false],
    ["Musa", "Outgoing · 1:05", "", "Call 0733", "M", true],
    ["Achieng Otieno", "Incoming · 62:05", "", "Call 0744", "AO", true],
    ["Unknown", "Incoming · 0:12", "", null, "icon", false],
    ["Two Chars", "Incoming", "", "Call 0755", "TC", false],
    ["No-Answer", "Missed", "missed", "Call 0766", "NA", false],
    ["Support queue", "Outgoing · 0:07", "", "Call 1004", "SQ", false],
  ]);
  assert.equal(r[0].titleColor, RED);
  assert.notEqual(r[2].titleColor, RED);
  assert.deepEqual(r[3].play, {
    tip: "Listen to the recording",
    label: "Listen to the recording of the call with Achieng Otieno",
  });
  // Today: hour and minute; another day: day and month.
  assert.match(r[0].when, /09.05/);
  assert.match(r[1].when, /14/);
  assert.doesNotMatch(r[1].when, /18.30/);
  assert.equal(r[4].when, "");

  // A row dials its number; a row without one does nothing.
  await page.eval(() => {
    const li = document.querySelectorAll("#recents li");
    li[0].click();
    li[4].click();
    li[2].click();
    return true;
  });
  assert.deepEqual(await page.eval(() => window.__calls), ["0711222333", "0733"]);
});

test("recents: the empty list and a failed load each show one placeholder row", async () => {
  for (const [answer, text] of [
    [() => reply(200, { content: [] }), "No calls yet"],
    [() => reply(200, {}), "No calls yet"],
    [() => reply(502, {}), "The server is having trouble. Try again shortly."],
    [() => reply(418, { message: "I'm a teapot." }), "I'm a teapot."],
  ]) {
    service.reset();
    await home(() => service.on("GET", RECENTS, answer));
    await page.waitFor(() => document.querySelector("#recents li"));
    const r = await rows(page, "recents");
    assert.deepEqual(r.map((x) => [x.cls, x.text]), [["empty", text]]);
  }
});

test("the play button opens the player without dialling, plays the bytes as their media type and releases them on close", async () => {
  const wav = Buffer.alloc(64, 1);
  const asked = [];
  await fakeCommand("recording", (args) => { asked.push(args); return { binary: wav }; });
  await home(() => service.on("GET", RECENTS, () => reply(200, { content: CALLS })));
  await page.waitFor(() => document.querySelectorAll("#recents .play").length === 2);
  await page.eval(() => { document.querySelectorAll("#recents .play")[1].click(); return true; });
  await page.waitFor(() => !document.getElementById("player-audio").hidden);
  const r = await page.eval(() => ({
    open: document.getElementById("player").open,
    who: document.getElementById("player-who").textContent,
    msgHidden: document.getElementById("player-msg").hidden,
    src: document.getElementById("player-audio").getAttribute("src"),
    blobs: window.__blobs,
    calls: window.__calls,
  }));
  assert.equal(r.open, true);
  assert.match(r.who, /^Achieng Otieno · Incoming · 62:05 · .*09.05/);
  assert.equal(r.msgHidden, true);
  assert.deepEqual(r.blobs.map((b) => [b.type, b.size]), [["audio/mpeg", 64]]);
  assert.equal(r.src, r.blobs[0].url);
  assert.deepEqual(r.calls, []);
  assert.equal(asked.length, 1);
  assert.equal(asked[0].workspace, "acme");
  assert.equal(asked[0].path, "/api/recordings/proxy-by-name?file=rec%2Fa.MP3%3Fsig%3D1");

  // These bytes are no real MP3: let the media engine give up on them first.
  await page.waitFor(() => {
    const a = document.getElementById("player-audio");
    return a.error !== null || a.readyState >= 2;
  });
  await page.click("#player [data-close]");
  await page.waitFor(() => window.__revoked.length === 1);
  assert.deepEqual(await page.eval(() => [
    window.__revoked[0] === window.__blobs[0].url,
    document.getElementById("player-audio").hasAttribute("src"),
    document.getElementById("player-audio").paused,
  ]), [true, false, true]);
});

test("closing the player while the recording loads drops the bytes", async () => {
  const gate = deferred();
  await fakeCommand("recording", async () => { await gate.promise; return { binary: Buffer.alloc(16) }; });
  await home(() => service.on("GET", RECENTS, () => reply(200, { content: CALLS })));
  await page.waitFor(() => document.querySelector("#recents .play"));
  await page.click("#recents .play");
  assert.deepEqual(await page.eval(() => [
    document.getElementById("player-msg").textContent,
    document.getElementById("player-msg").hidden,
    document.getElementById("player-audio").hidden,
  ]), ["Loading the recording…", false, true]);
  await page.click("#player [data-close]");
  gate.resolve();
  await sleep(400);
  assert.deepEqual(await page.eval(() => [
    window.__blobs.length,
    document.getElementById("player-audio").hidden,
    document.getElementById("player-audio").hasAttribute("src"),
    document.getElementById("player").open,
  ]), [0, true, false, false]);
});

test("a recording that cannot be fetched shows the reason in the player", async () => {
  for (const [error, text] of [
    ["http 404", "No recording was kept for this call."],
    ["http 403", "You are not allowed to hear this recording."],
    ["timeout", "We couldn't reach Orvanta. Check your connection and try again."],
  ]) {
    await fakeCommand("recording", () => { throw error; });
    await home(() => service.on("GET", RECENTS, () => reply(200, { content: CALLS })));
    await page.waitFor(() => document.querySelector("#recents .play"));
    await page.click("#recents .play");
    await page.waitFor(() => document.getElementById("player-msg").textContent !== "Loading the recording…");
    assert.equal(await page.text("#player-msg"), text);
    assert.equal(await visible(page, "player-audio"), false);
    await page.click("#player [data-close]");
  }
});

test("recording media types by extension, in any case, before a query or at the end", async () => {
  const types = await page.eval(async () => {
    const { audioType } = await import("./app.js");
    return ["a.mp3", "a.MP3?x=1", "dir.v2/a.Mp3", "a.ogg", "a.m4a", "a.gsm", "a.WAV", "a", "a.flac",
      "a.mp3/b", "a.tar.mp3", "a.constructor", ""].map(audioType);
  });
  assert.deepEqual(types, ["audio/mpeg", "audio/mpeg", "audio/mpeg", "audio/ogg", "audio/mp4", "audio/x-gsm",
    "audio/wav", "audio/wav", "audio/wav", "audio/wav", "audio/mpeg", "audio/wav", "audio/wav"]);
});

const CONTACTS = [
  { name: "zed", phoneNumber: "0700 000 001", company: "Acme" },
  { name: "Ann", phoneNumber: "0700 000 002", favorite: true },
  { name: "bob", phoneNumber: "0700000003", company: "Zeta Corp", favorite: true },
  { name: null, phoneNumber: null, company: "Ghost Co" },
  { name: "", phoneNumber: "0799", company: null },
  { name: "Émile", phoneNumber: "0700 000 005", company: "Hotel" },
];

test("contacts: favourites first, sorted by name, with titles, subtitles and dialling", async () => {
  await home(() => service.on("GET", "/api/contacts/all", () => reply(200, CONTACTS)));
  await page.click('.tabbar [data-tab="contacts"]');
  await page.waitFor(() => document.querySelectorAll("#contacts li").length === 6);
  const r = await rows(page, "contacts");
  assert.deepEqual(r.map((x) => [x.title, x.sub, x.tip, x.avatar]), [
    ["★ Ann", "0700 000 002", "Call 0700 000 002", "A"],
    ["★ bob", "0700000003 · Zeta Corp", "Call 0700000003", "B"],
    ["Unnamed", "Ghost Co", null, "icon"],
    ["0799", "0799", "Call 0799", "icon"],
    ["Émile", "0700 000 005 · Hotel", "Call 0700 000 005", "É"],
    ["zed", "0700 000 001 · Acme", "Call 0700 000 001", "Z"],
  ]);
  await page.eval(() => {
    const li = document.querySelectorAll("#contacts li");
    li[2].click();
    li[1].click();
    return true;
  });
  assert.deepEqual(await page.eval(() => window.__calls), ["0700000003"]);
});

test("contacts: the search runs across name, number and company, locally", async () => {
  await home(() => service.on("GET", "/api/contacts/all", () => reply(200, CONTACTS)));
  await page.waitFor(() => document.querySelectorAll("#contacts li").length === 6);
  const requests = service.sent("GET", "/api/contacts/all").length;
  const cases = [
    ["   ", 6],
    ["ZETA", ["★ bob"]],
    ["001 acme", ["zed"]],
    ["zed 0700", ["zed"]],
    ["  ann  ", ["★ Ann"]],
    ["0700 000", ["★ Ann", "Émile", "zed"]],
    ["nothing like it", ["No matches"]],
  ];
  for (const [query, expected] of cases) {
    await page.type("#contact-search", query);
    const r = await rows(page, "contacts");
    if (typeof expected === "number") assert.equal(r.length, expected, query);
    else assert.deepEqual(r.map((x) => x.title ?? x.text), expected, query);
  }
  assert.equal(service.sent("GET", "/api/contacts/all").length, requests);
  await page.type("#contact-search", "");
});

test("contacts: none, and a failed load, show one placeholder row", async () => {
  for (const [answer, text] of [
    [() => reply(200, []), "No contacts yet"],
    [() => reply(200, ""), "No contacts yet"],
    [() => reply(403, {}), "This account cannot use the Orvanta app."],
  ]) {
    service.reset();
    await home(() => service.on("GET", "/api/contacts/all", answer));
    await page.waitFor(() => document.querySelector("#contacts li"));
    assert.deepEqual((await rows(page, "contacts")).map((x) => [x.cls, x.text]), [["empty", text]]);
  }
});

const AGENTS = [
  { id: "ag-1", name: "Grace Achieng", extension: "1001", state: "AVAILABLE" },
  { id: "other", name: "Second line", extension: "1001", state: "AVAILABLE" },
  { id: "a-arch", name: "Archived", extension: "1020", state: "AVAILABLE", archived: true },
  { id: "a-deact", name: "Deactivated", extension: "1021", state: "AVAILABLE", deactivated: true },
  { id: "a1", name: "Zoe", extension: "1002", state: "ON_CALL" },
  { id: "a2", name: "amy", extension: "1003", state: "AVAILABLE" },
  { id: "a3", name: "Paul", extension: "1004", state: "PAUSED" },
  { id: "a4", name: "Pia", extension: "1005", state: "PAUSED" },
  { id: "a5", name: "Aaron", extension: "1006", state: "SLEEPING" },
  { id: "a6", extension: "1009", state: "AVAILABLE" },
  { id: "a7", name: "Nobody", state: "OFFLINE" },
  { id: "a8", name: "Rita", extension: "1010", state: "RINGING" },
  { id: "a9", name: "Dan", extension: "1011", state: "DO_NOT_DISTURB" },
];
const PAUSED = [{ agentId: "a3", reasonLabel: "Lunch" }, { agentId: "a4", reasonLabel: "" }];

test("extensions: colleagues by state and name, own line and retired people left out, pause reasons", async () => {
  await home(() => {
    service.on("GET", /\/live\/agents$/, () => reply(200, { agents: AGENTS }));
    service.on("GET", /\/agent-state\/paused$/, () => reply(200, PAUSED));
  });
  await page.click("#account-btn");
  await page.waitFor(() => document.querySelector("#acc-ext li"));
  const r = await rows(page, "acc-ext");
  assert.deepEqual(r.map((x) => [x.title, x.sub, x.dot, x.tip]), [
    ["Zoe", "Ext 1002 · On a call", "dot busy", "Call ext 1002"],
    ["Rita", "Ext 1010 · Ringing", "dot busy", "Call ext 1010"],
    ["Ext 1009", "Ext 1009 · Available", "dot", "Call ext 1009"],
    ["amy", "Ext 1003 · Available", "dot", "Call ext 1003"],
    ["Paul", "Ext 1004 · Away · Lunch", "dot away", "Call ext 1004"],
    ["Pia", "Ext 1005 · Away", "dot away", "Call ext 1005"],
    ["Dan", "Ext 1011 · Do not disturb", "dot busy", "Call ext 1011"],
    ["Nobody", "No phone connected", "dot off", null],
    ["Aaron", "Ext 1006 · Status unknown", "dot off", "Call ext 1006"],
  ]);
  assert.equal(await visible(page, "acc-ext-head"), true);
  assert.equal(await page.text("#acc-ext-head"), "Extensions");

  // A colleague without an extension does nothing; one with an extension closes the sheet and dials.
  await page.eval(() => { document.querySelectorAll("#acc-ext li")[7].click(); return true; });
  assert.equal(await page.eval(() => document.getElementById("account").open), true);
  await page.eval(() => { document.querySelectorAll("#acc-ext li")[4].click(); return true; });
  assert.equal(await page.eval(() => document.getElementById("account").open), false);
  assert.deepEqual(await page.eval(() => window.__calls), ["1004"]);
});

test("extensions: a refused role gets no heading and no list; failed pauses show no reasons", async () => {
  await home(() => {
    service.on("GET", /\/live\/agents$/, () => reply(403, {}));
  });
  await page.click("#account-btn");
  await sleep(500);
  assert.deepEqual(await page.eval(() => [
    document.getElementById("acc-ext-head").hidden,
    document.getElementById("acc-ext").children.length,
    document.getElementById("toast").hidden,
  ]), [true, 0, true]);
  await page.click("#account [data-close]");

  service.reset();
  await home(() => {
    service.on("GET", /\/live\/agents$/, () => reply(200, { agents: AGENTS.slice(6, 8) }));
    service.on("GET", /\/agent-state\/paused$/, () => reply(500, {}));
  });
  await page.click("#account-btn");
  await page.waitFor(() => document.querySelector("#acc-ext li"));
  assert.deepEqual((await rows(page, "acc-ext")).map((x) => x.sub), ["Ext 1004 · Away", "Ext 1005 · Away"]);

  // Only oneself: no heading.
  service.on("GET", /\/live\/agents$/, () => reply(200, { agents: AGENTS.slice(0, 2) }));
  await page.eval(async () => { await (await import("./app.js")).loadExtensions(); return true; });
  assert.deepEqual(await page.eval(() => [
    document.getElementById("acc-ext-head").hidden,
    document.getElementById("acc-ext").children.length,
  ]), [true, 0]);
  await page.click("#account [data-close]");
});

test("extensions refresh every 5 s only while the sheet is open and the page visible", async () => {
  await home();
  const count = () => service.sent("GET", /\/live\/agents$/).length;
  const clock = await manualClock(page);
  // Requests reach the service in the order they are sent: a load made here
  // arrives after any the page sent before it.
  const settled = () => page.eval(async () => { await (await import("./app.js")).loadExtensions(); return true; });
  await page.click("#account-btn");
  await until(() => count() === 1);
  await clock.advance(4999);
  await settled();
  assert.equal(count(), 2);
  await clock.advance(1);
  await until(() => count() === 3);
  await page.eval(() => { Object.defineProperty(document, "hidden", { configurable: true, get: () => true }); return true; });
  await clock.advance(5000); // hidden: this turn is skipped
  await page.eval(() => { delete document.hidden; return true; });
  await settled();
  assert.equal(count(), 4);
  await clock.advance(5000);
  await until(() => count() === 5);
  await page.click("#account [data-close]");
  await clock.advance(15000); // closed: no refresh at all
  await settled();
  assert.equal(count(), 6);
});

test("the status chip shows the service's state, with the amber dot for an unknown one", async () => {
  const cases = [
    ["AVAILABLE", "Available", "dot"],
    ["LUNCH_BREAK", "Lunch break", "dot away"],
    ["BUSINESS_TRIP", "Business trip", "dot away"],
    ["DO_NOT_DISTURB", "Do not disturb", "dot busy"],
    ["OFF_WORK", "Off work", "dot off"],
    ["SOMETHING_NEW", "Available", "dot away"],
  ];
  for (const [state, label, dot] of cases) {
    service.reset();
    await home(() => service.on("GET", /\/presence\/mine$/, () => reply(200, { state })));
    await page.waitFor((s) => document.getElementById("status-btn").dataset.state === s, 3000, state);
    assert.deepEqual(await page.eval(() => [
      document.getElementById("status-label").textContent,
      document.getElementById("status-dot").className,
    ]), [label, dot], state);
  }
});

test("the status menu lists the six states, marks the current one and changes the status at once", async () => {
  await home(() => service.on("GET", /\/presence\/mine$/, () => reply(200, { state: "AWAY" })));
  await page.waitFor(() => document.getElementById("status-btn").dataset.state === "AWAY");
  await page.click("#status-btn");
  const options = await page.eval(() => [...document.querySelectorAll("#status-options button")].map((b) =>
    [b.textContent, b.className, b.querySelector(".dot").className]));
  assert.deepEqual(options, [
    ["Available", "", "dot"],
    ["Lunch break", "", "dot away"],
    ["Away", "current", "dot away"],
    ["Business trip", "", "dot away"],
    ["Do not disturb", "", "dot busy"],
    ["Off work", "", "dot off"],
  ]);
  const gate = deferred();
  service.on("PUT", /\/presence\/mine$/, async () => { await gate.promise; return reply(200, {}); });
  await page.eval(() => { document.querySelectorAll("#status-options button")[4].click(); return true; });
  assert.deepEqual(await page.eval(() => [
    document.getElementById("status-menu").open,
    document.getElementById("status-label").textContent,
    document.getElementById("status-dot").className,
  ]), [false, "Do not disturb", "dot busy"]);
  gate.resolve();
  await sleep(200);
  const [put] = service.sent("PUT", /\/presence\/mine$/);
  assert.equal(put.path, "/api/org/org-1/presence/mine");
  assert.deepEqual(JSON.parse(put.json), { state: "DO_NOT_DISTURB" });
  assert.equal(await page.text("#status-label"), "Do not disturb");
});

test("a refused status change rolls the chip back and says why", async () => {
  for (const [loaded, back] of [[{ state: "LUNCH_BREAK" }, ["Lunch break", "dot away"]], [null, ["Available", "dot"]]]) {
    service.reset();
    await home(() => {
      service.on("GET", /\/presence\/mine$/, () => (loaded ? reply(200, loaded) : reply(500, {})));
      service.on("PUT", /\/presence\/mine$/, () => reply(403, { message: "Status changes are locked." }));
    });
    await sleep(400);
    await page.click("#status-btn");
    await page.eval(() => { document.querySelectorAll("#status-options button")[5].click(); return true; });
    await page.waitFor(() => !document.getElementById("toast").hidden);
    assert.deepEqual(await page.eval(() => [
      document.getElementById("status-label").textContent,
      document.getElementById("status-dot").className,
      document.getElementById("toast").textContent,
    ]), [...back, "Status changes are locked."]);
  }
});
