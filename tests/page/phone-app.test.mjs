// The softphone inside the app: after sign-in the controller fetches the SIP
// configuration (here pointing at the test PBX) and starts the phone; the
// connection banner follows the registration, and an incoming call opens the
// call screen, whose Decline answers 486.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openPage, trustCertificate } from "./harness.mjs";
import { FakeService, started, signIn, visible, reply } from "./ui-fixtures.mjs";
import { phonePage, register } from "./phone-kit.mjs";
import { startPbx } from "../pbx/pbx.mjs";

const pbx = await startPbx({ users: { 1001: "agent-pw", 1002: "caller-pw" } });
after(() => pbx.stop());
await trustCertificate(pbx.domain, pbx.certPem);

const service = new FakeService();
service.on("GET", /^\/api\/agents\/ag-1\/sip-config$/, () => reply(200, pbx.sipConfig("1001")));
await service.install();
const app = await openPage();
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

test("signing out unregisters and leaves the phone off", async () => {
  const since = pbx.mark();
  await app.click("#sign-out");
  const un = await pbx.waitForMessage((m) => m.method === "REGISTER" && m.fromUser === "1001" && /expires=0/.test(m.header("contact") || ""), { since });
  assert.ok(un);
  await app.waitFor(() => !document.getElementById("login").hidden);
  assert.equal(await app.eval(() => window.__phone), null);
});
