// The softphone inside the app: after sign-in the controller fetches the SIP
// configuration (here pointing at the test PBX) and starts the phone; the
// connection banner follows the registration, and an incoming call opens the
// call screen, whose Decline answers 486.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { fakeCommand } from "./kit/harness.mjs";
import { started, signIn, visible } from "./kit/service.mjs";
import { appOnPbx, phonePage, register } from "./kit/phone.mjs";

const { pbx, app } = await appOnPbx({ 1002: "caller-pw" });
after(() => pbx.stop());
const caller = await phonePage({ media: "stub", mic: "fake" });
after(() => Promise.all([app.close(), caller.close()]));
await register(caller, pbx.sipConfig("1002"));

const banner = () => app.eval(() => {
  const b = document.getElementById("conn-banner");
  return b.hidden ? null : { cls: b.className, text: b.textContent };
});

test("signing in registers the extension and hides the banner; a lost PBX shows it until the phone is back", async () => {
  await started(app);
  const since = pbx.mark();
  await signIn(app);
  await app.waitFor(() => !document.getElementById("home").hidden);
  const reg = await pbx.waitForMessage((m) => m.method === "REGISTER" && m.fromUser === "1001", { since });
  assert.equal(reg.header("user-agent"), "Orvanta-App/0.1");
  await app.waitFor(() => document.getElementById("conn-banner").hidden, 10000);

  await pbx.kill();
  await app.waitFor(() => !document.getElementById("conn-banner").hidden);
  assert.deepEqual(await banner(), { cls: "banner", text: "Connecting to the phone system…" });
  await pbx.restart();
  // The network coming back skips the wait.
  await app.eval(() => window.dispatchEvent(new Event("online")));
  await app.waitFor(() => document.getElementById("conn-banner").hidden, 10000);
});

test("an incoming call opens the call screen with the caller; Decline refuses it with 486", async () => {
  // The caller lost the PBX too in the test before; its own back-off brings it back.
  await caller.waitState("registered", 10000);
  const since = pbx.mark();
  assert.deepEqual(await caller.run("call", "1001"), { ok: true, value: null });
  await app.waitFor(() => !document.getElementById("call").hidden, 10000);
  assert.equal(await app.text("#call-name"), "1002");
  assert.equal(await visible(app, "btn-answer"), true);
  const callId = await caller.eval(() => window.T.phone.session.request.callId);
  await app.click("#btn-decline");
  await pbx.waitForMessage((m) => m.status === 486 && m.callId === callId, { since });
  await caller.waitEvent("ended");
  await app.waitFor(() => document.getElementById("call").hidden);
});

test("an incoming call closes every open sheet, stopping the player and answering a question no, so Decline is on top and works", async () => {
  await fakeCommand("recording", () => ({ binary: Buffer.alloc(64, 1) }));
  const sheets = [
    ["account", () => document.getElementById("account-btn").click()],
    ["status-menu", () => document.getElementById("status-btn").click()],
    ["player", () => import("/app.js").then((m) => { m.playRecording({ recordingUrl: "rec/a.wav" }, "Achieng"); })],
    ["confirm", () => import("/app.js").then((m) => { window.__answer = "pending"; m.ask("Block 0712?", "They can no longer call.", "Block").then((v) => (window.__answer = v)); })],
  ];
  for (const [id, open] of sheets) {
    await caller.waitState("registered", 10000);
    await app.eval(open);
    await app.waitFor((i) => document.getElementById(i).open, 5000, id);
    if (id === "player") await app.waitFor(() => document.getElementById("player-audio").hasAttribute("src"));
    const since = pbx.mark();
    assert.deepEqual(await caller.run("call", "1001"), { ok: true, value: null }, id);
    await app.waitFor(() => !document.getElementById("call").hidden, 10000);
    const seen = await app.eval(() => {
      const b = document.getElementById("btn-decline").getBoundingClientRect();
      const top = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
      return {
        open: [...document.querySelectorAll("dialog")].filter((d) => d.open).map((d) => d.id),
        onTop: Boolean(top && top.closest("#btn-decline")),
        playing: document.getElementById("player-audio").hasAttribute("src"),
        answer: window.__answer === undefined ? null : window.__answer,
      };
    });
    assert.deepEqual(seen, { open: [], onTop: true, playing: false, answer: id === "confirm" ? false : null }, id);
    const callId = await caller.eval(() => window.T.phone.session.request.callId);
    // The click the user makes: on whatever is at the button's place.
    await app.eval(() => {
      const b = document.getElementById("btn-decline").getBoundingClientRect();
      document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2).click();
    });
    await pbx.waitForMessage((m) => m.status === 486 && m.callId === callId, { since });
    await caller.waitFor(() => !window.T.phone.session);
    await app.waitFor(() => document.getElementById("call").hidden);
    await app.eval(() => { delete window.__answer; });
  }
});

test("signing out unregisters and leaves the phone off", async () => {
  const since = pbx.mark();
  await app.click("#sign-out");
  const un = await pbx.waitForMessage((m) => m.method === "REGISTER" && m.fromUser === "1001" && /expires=0/.test(m.header("contact") || ""), { since });
  assert.ok(un);
  await app.waitFor(() => !document.getElementById("login").hidden);
  assert.equal(await app.eval(() => window.__phone), null);
});
