// The call screen with the demo phone: incoming and outgoing calls, caller
// names from the contacts, the ring tone, raising the window, the desktop
// notification, the call controls and clock, and the recents reload.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { openPage, fakeCommand, sleep, until } from "./kit/harness.mjs";
import { FakeService, DEMO_SESSION, restart, visible } from "./kit/service.mjs";
import { manualClock } from "./kit/clock.mjs";

// How long the page waits for a raised window's focus before choosing to notify.
const FOCUS_WAIT_MS = 300;

const service = new FakeService();
let page;
let other; // a second window, to take the focus away
let log;   // window and notification operations, in order

const WINDOW_OPS = ["window.unminimize", "window.show", "window.set_focus"];
const NOTIFY_OPS = ["notification.is_permission_granted", "notification.request_permission", "notification.notify"];

// Window raises begun and finished (the last step done, or the first refused),
// across cases: a raise a case started must not land in the next case's log.
const raises = { begun: 0, finished: 0 };

async function fakeDesktop({ permitted = true, request = "granted", raise = "fake" } = {}) {
  for (const op of WINDOW_OPS) {
    await fakeCommand(op, raise === "real" ? null : (args) => {
      log.push([op]);
      if (op === WINDOW_OPS[0]) raises.begun += 1;
      if (raise === "fail") {
        raises.finished += 1;
        throw "window operation refused";
      }
      if (op === WINDOW_OPS.at(-1)) raises.finished += 1;
      return null;
    });
  }
  await fakeCommand("notification.is_permission_granted", () => { log.push(["granted?"]); return permitted; });
  await fakeCommand("notification.request_permission", () => { log.push(["request"]); return request; });
  await fakeCommand("notification.notify", (args) => { log.push(["notify", args.title, args.body]); return null; });
}

// A stand-in audio context that records every tone it is asked to play.
const recordAudio = () => page.eval(() => {
  window.__audio = { contexts: 0, closed: 0, tones: [] };
  window.AudioContext = class {
    constructor() {
      this.currentTime = 100;
      this.destination = { kind: "out" };
      window.__audio.contexts++;
    }
    createGain() {
      const g = { sets: [], gain: { value: 1, setValueAtTime: (v, t) => g.sets.push([v, +(t - this.currentTime).toFixed(3)]) },
        connect: (to) => { g.to = to; return to; } };
      return g;
    }
    createOscillator() {
      const o = { type: "", frequency: { value: 0 },
        connect: (g) => { o.gain = g; return g; },
        start: (t) => { o.on = t - this.currentTime; },
        stop: (t) => { o.off = t - this.currentTime; } };
      const ctx = this;
      queueMicrotask(() => window.__audio.tones.push({
        ctx: window.__audio.contexts, type: o.type, freq: o.frequency.value, on: o.on, off: o.off,
        gain: o.gain.gain.value, sets: o.gain.sets, out: o.gain.to === ctx.destination,
      }));
      return o;
    }
    resume() { return Promise.resolve(); }
    close() { window.__audio.closed++; return Promise.resolve(); }
  };
  return true;
});

const screen = () => page.eval(() => {
  const $ = (id) => document.getElementById(id);
  return {
    shown: !$("call").hidden,
    name: $("call-name").textContent,
    number: $("call-number").textContent,
    status: $("call-status").textContent,
    avatar: $("call-avatar").querySelector("svg") ? "icon" : $("call-avatar").textContent,
    buttons: ["btn-decline", "btn-answer", "btn-hangup"].filter((id) => !$(id).hidden),
    controls: !$("call-controls").hidden,
    keypad: !$("call-keypad").hidden,
    on: ["btn-mute", "btn-hold", "btn-keypad"].filter((id) => $(id).classList.contains("on")),
  };
});

// A demo contact and its number in international form.
const aContact = () => page.eval(async () => {
  const { page: handle } = await import("./app.js");
  const c = handle.contacts.find((x) => x.name && /^0\d{3} \d{3} \d{3}$/.test(x.phoneNumber || ""));
  return { name: c.name, local: c.phoneNumber, intl: "+254" + c.phoneNumber.replace(/\D/g, "").slice(-9) };
});

before(async () => {
  await service.install();
  page = await openPage();
  other = await openPage({ path: "img/symbol.svg" });
});
after(async () => {
  await other.close();
  await page.close();
});
beforeEach(async () => {
  await until(() => raises.finished === raises.begun, "the last case's window raises to finish");
  log = [];
  service.reset();
  await fakeDesktop();
  await restart(page, service, DEMO_SESSION);
  await page.waitFor(async () => (await import("./app.js")).page.contacts.length > 0);
  await page.focus();
  await recordAudio();
});

test("an incoming call without a display name is named from the contacts by its last nine digits", async () => {
  const c = await aContact();
  await page.eval((n) => { window.__phone.ring(n, ""); return true; }, c.intl);
  const s = await screen();
  const initials = c.name.split(/\s+/).slice(0, 2).map((w) => w[0]).join("").toUpperCase();
  assert.deepEqual(s, {
    shown: true, name: c.name, number: c.intl, status: "Incoming call", avatar: initials,
    buttons: ["btn-decline", "btn-answer"], controls: false, keypad: false, on: [],
  });
  assert.equal(await visible(page, "home"), true); // under the overlay
  assert.deepEqual(await page.eval(() => {
    const r = document.getElementById("call").getBoundingClientRect();
    return [r.left, r.top, r.width, r.height];
  }), [0, 0, 400, 760]);
});

test("callers: display name first, else contact, else the number; a number without digits matches nobody", async () => {
  const c = await aContact();
  const cases = [
    [{ number: c.local.replace(/\s/g, ""), name: "Jane Wambui Doe" }, "Jane Wambui Doe", c.local.replace(/\s/g, ""), "JW"],
    [{ number: "0799 000 111", name: "" }, "0799 000 111", "", "icon"],
    [{ number: "anonymous", name: "" }, "anonymous", "", "icon"],
    [{ number: "1004", name: "" }, null, "1004", null],
  ];
  for (const [caller, name, number, avatar] of cases) {
    await page.eval((x) => { window.__phone.ring(x.number, x.name); return true; }, caller);
    const s = await screen();
    if (name !== null) assert.equal(s.name, name, caller.number);
    assert.equal(s.number, number, caller.number);
    if (avatar !== null) assert.equal(s.avatar, avatar, caller.number);
    await page.click("#btn-decline");
    await page.waitFor(() => document.getElementById("call").hidden);
  }
  // An extension matches the first contact whose digits end in it.
  const names = await page.eval(async () => {
    const { nameFor, page: handle } = await import("./app.js");
    const first = (digits) => handle.contacts.find((x) => String(x.phoneNumber || "").replace(/\D/g, "").endsWith(digits));
    return [
      [nameFor("1004"), (first("1004") || {}).name || ""],
      [nameFor("ext. 1004"), (first("1004") || {}).name || ""],
      [nameFor(""), ""],
      [nameFor(undefined), ""],
      [nameFor("+44"), (first("44") || {}).name || ""],
    ];
  });
  for (const [got, want] of names) assert.equal(got, want);
});

test("the ring tone: bursts of two double tones at once and every 3 s, silenced on answer", async () => {
  const clock = await manualClock(page);
  await page.eval(() => { window.__phone.ring(); return true; });
  await page.waitFor(() => window.__audio.tones.length === 4);
  const first = await page.eval(() => window.__audio.tones);
  assert.deepEqual(first.map((t) => [t.type, t.freq, +t.on.toFixed(2), +t.off.toFixed(2), t.gain, t.sets, t.out]), [
    ["sine", 440, 0, 0.4, 0, [[0.08, 0], [0, 0.4]], true],
    ["sine", 480, 0, 0.4, 0, [[0.08, 0], [0, 0.4]], true],
    ["sine", 440, 0.45, 0.85, 0, [[0.08, 0.45], [0, 0.85]], true],
    ["sine", 480, 0.45, 0.85, 0, [[0.08, 0.45], [0, 0.85]], true],
  ]);
  const tones = () => page.eval(() => window.__audio.tones.length);
  await clock.advance(2999);
  assert.equal(await tones(), 4);
  await clock.advance(1);
  assert.equal(await tones(), 8);
  await page.click("#btn-answer");
  await clock.advance(6000);
  assert.deepEqual(await page.eval(() => [window.__audio.tones.length, window.__audio.contexts, window.__audio.closed]), [8, 1, 1]);
});

test("without audio the call still shows, silently", async () => {
  await page.eval(() => {
    window.AudioContext = function () { throw new Error("no audio device"); };
    window.__phone.ring("0711000000", "Someone");
    return true;
  });
  const s = await screen();
  assert.equal(s.shown, true);
  assert.equal(s.name, "Someone");
  assert.equal(await visible(page, "toast"), false);
});

test("an incoming call raises the window in order; with the focus kept, no notification is sent", async () => {
  await page.eval(() => { window.__phone.ring(); return true; });
  for (let end = Date.now() + 5000; log.length < WINDOW_OPS.length && Date.now() < end; ) await sleep(25);
  await sleep(FOCUS_WAIT_MS + 200);
  assert.deepEqual(log, WINDOW_OPS.map((op) => [op]));

  log = [];
  await fakeDesktop({ raise: "real" });
  await page.click("#btn-decline");
  await other.focus();
  await page.waitFor(() => !document.hasFocus(), 5000);
  await page.eval(() => { window.__phone.ring(); return true; });
  await page.waitFor(() => document.hasFocus(), 5000);
  await sleep(FOCUS_WAIT_MS + 200);
  assert.deepEqual(log, []);
});

test("while another window has the focus, a notification titled Incoming call names the caller", async () => {
  const c = await aContact();
  const cases = [
    [{ permitted: true }, { number: c.intl, name: "" }, [["granted?"], ["notify", "Incoming call", c.name]]],
    [{ permitted: false, request: "granted" }, { number: "0700111222", name: "Mary" }, [["granted?"], ["request"], ["notify", "Incoming call", "Mary"]]],
    [{ permitted: false, request: "denied" }, { number: "0700111333", name: "" }, [["granted?"], ["request"]]],
    [{ permitted: true, raise: "fail" }, { number: "0700111444", name: "" }, [["window.unminimize"], ["granted?"], ["notify", "Incoming call", "0700111444"]]],
  ];
  for (const [desk, caller, expected] of cases) {
    await fakeDesktop(desk);
    await other.focus();
    await page.waitFor(() => !document.hasFocus(), 5000);
    log = [];
    await page.eval((x) => { window.__phone.ring(x.number, x.name); return true; }, caller);
    // Wait for the expected steps however slow the machine is, then a moment
    // more so that any step too many would show up too.
    const seen = () => log.filter(([op]) => desk.raise === "fail" || !op.startsWith("window."));
    for (let end = Date.now() + 5000; seen().length < expected.length && Date.now() < end; ) await sleep(25);
    await sleep(FOCUS_WAIT_MS + 200);
    assert.deepEqual(seen(), expected, JSON.stringify(desk));
    assert.equal((await screen()).shown, true);
    await page.click("#btn-decline");
    await page.waitFor(() => document.getElementById("call").hidden);
  }
});

test("nothing asks for notification permission at start-up", async () => {
  log = [];
  await restart(page, service, DEMO_SESSION);
  await sleep(500);
  assert.deepEqual(log.filter(([op]) => op === "request" || op === "granted?"), []);
});

test("answering starts the clock; hold, mute and the in-call keypad work from the controls", async () => {
  const clock = await manualClock(page);
  await page.eval(() => {
    window.__dtmf = [];
    window.__phone.dtmf = (k) => window.__dtmf.push(k);
    window.__phone.ring();
    return true;
  });
  await page.click("#btn-answer");
  let s = await screen();
  assert.deepEqual([s.status, s.buttons, s.controls, s.keypad], ["0:00", ["btn-hangup"], true, false]);
  assert.equal(await page.eval(() => getComputedStyle(document.getElementById("call-status")).fontVariantNumeric), "tabular-nums");
  await clock.advance(1999);
  assert.equal((await screen()).status, "0:01");
  await clock.advance(1);
  assert.equal((await screen()).status, "0:02");

  await page.click("#btn-hold");
  await page.waitFor(() => document.getElementById("btn-hold").classList.contains("on"));
  s = await screen();
  assert.equal(s.status, "On hold · 0:02");
  assert.deepEqual(s.on, ["btn-hold"]);
  await page.click("#btn-hold");
  await page.waitFor(() => !document.getElementById("btn-hold").classList.contains("on"));
  await clock.advance(1000);
  assert.equal((await screen()).status, "0:03");

  await page.click("#btn-mute");
  assert.deepEqual([(await screen()).on, await page.eval(() => window.__phone.muted)], [["btn-mute"], true]);
  await page.click("#btn-mute");
  assert.deepEqual([(await screen()).on, await page.eval(() => window.__phone.muted)], [[], false]);

  await page.click("#btn-keypad");
  assert.deepEqual([(await screen()).keypad, (await screen()).on], [true, ["btn-keypad"]]);
  for (const k of ["5", "#", "0"]) await page.click(`#call-keypad button[aria-label="${k}"]`);
  assert.deepEqual(await page.eval(() => window.__dtmf), ["5", "#", "0"]);
  await page.click("#btn-keypad");
  assert.deepEqual([(await screen()).keypad, (await screen()).on], [false, []]);

  await page.click("#btn-hangup");
  assert.equal((await screen()).shown, false);
});

test("a failed hold says so and keeps the button as it was", async () => {
  await page.eval(() => {
    window.__phone.setHeld = () => Promise.reject(new Error("re-INVITE pending"));
    window.__phone.ring();
    return true;
  });
  await page.click("#btn-answer");
  await page.click("#btn-hold");
  await page.waitFor(() => !document.getElementById("toast").hidden);
  assert.equal(await page.text("#toast"), "Could not change hold.");
  assert.deepEqual((await screen()).on, []);
  assert.doesNotMatch((await screen()).status, /hold/);
});

test("a refused answer shows the phone's message and declines", async () => {
  await page.eval(() => {
    window.__hangups = 0;
    const p = window.__phone;
    const hangup = p.hangup.bind(p);
    p.hangup = () => { window.__hangups++; return hangup(); };
    p.answer = () => Promise.reject(new Error("Orvanta needs your microphone for calls. Allow it in your system settings and try again."));
    p.ring();
    return true;
  });
  await page.click("#btn-answer");
  await page.waitFor(() => document.getElementById("call").hidden);
  assert.equal(await page.text("#toast"), "Orvanta needs your microphone for calls. Allow it in your system settings and try again.");
  assert.equal(await page.eval(() => window.__hangups), 1);
  assert.equal(await page.eval(() => window.__audio.closed), 1);
});

test("declining closes the screen and the recents reload 1.5 s later", async () => {
  await page.waitFor(() => document.querySelector("#recents li"));
  const clock = await manualClock(page);
  // Counts the loads the recents start (a load asks the client at once).
  await page.eval(async () => {
    const api = (await import("./app.js")).page.api;
    const recentCalls = api.recentCalls.bind(api);
    window.__loads = 0;
    api.recentCalls = (...args) => { window.__loads++; return recentCalls(...args); };
    for (const li of document.querySelectorAll("#recents li")) li.dataset.old = "1";
    window.__phone.ring();
    return true;
  });
  await page.click("#btn-decline");
  assert.equal((await screen()).shown, false);
  assert.equal(await page.eval(() => window.__audio.closed), 1);
  await clock.advance(1499);
  assert.equal(await page.eval(() => window.__loads), 0);
  await clock.advance(1);
  assert.equal(await page.eval(() => window.__loads), 1);
  await page.waitFor(() => document.querySelector("#recents li").dataset.old === undefined);
});

test("an outgoing call shows Calling… with End only, then the clock once the other side answers", async () => {
  await page.click('.tabbar [data-tab="dialer"]');
  for (const k of ["1", "0", "0", "4"]) await page.click(`#keypad button[aria-label="${k}"]`);
  await page.click("#dial-call");
  const expectedName = await page.eval(async () => (await import("./app.js")).nameFor("1004") || "1004");
  let s = await screen();
  assert.deepEqual([s.shown, s.name, s.status, s.buttons, s.controls], [true, expectedName, "Calling…", ["btn-hangup"], false]);
  assert.equal(await page.eval(() => window.__audio.contexts), 0);
  await page.waitFor(() => !document.getElementById("call-controls").hidden, 3000);
  s = await screen();
  assert.deepEqual([s.status, s.buttons], ["0:00", ["btn-hangup"]]);
  await page.click("#btn-hangup");
  assert.equal((await screen()).shown, false);
});

test("duration texts count whole seconds and keep counting minutes past the hour", async () => {
  const texts = await page.eval(async () => {
    const { dur } = await import("./app.js");
    return [0, 7.9, 59, 60, 750, 3599, 4503, -5, undefined].map(dur);
  });
  assert.deepEqual(texts, ["0:00", "0:07", "0:59", "1:00", "12:30", "59:59", "75:03", "0:00", "0:00"]);
});

test("a call that rings in while a dial waits for the microphone keeps its screen when the dial is refused", async () => {
  await restart(page, service, DEMO_SESSION);
  await page.eval(() => {
    const p = window.__phone;
    p.call = async () => {
      p.ring("0700111555", "Mary");
      throw new Error("You are already on a call.");
    };
    return true;
  });
  await page.eval(async () => { await (await import("./app.js")).dial("0712345678"); return true; });
  assert.equal(await page.text("#toast"), "You are already on a call.");
  assert.equal(await visible(page, "call"), true);
  assert.equal(await page.eval(() => document.getElementById("btn-answer").hidden), false);
  await page.click("#btn-decline");
  await page.waitFor(() => document.getElementById("call").hidden);
});
