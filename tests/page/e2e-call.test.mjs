// A call between two signed-in Orvanta windows through the test PBX, driven
// from the dialer and the call screen's buttons: the callee's call screen
// rings with the caller, Answer, the call clock, Hold (the re-INVITE the far
// end gets asks it to stop sending), keypad digits, End, and the recents
// reloading after the screen closes. Sign-in goes through the real `api`
// command to the local backend (kit/backend.mjs).
//
// The page has no WebRTC of its own yet: the audio path (a native media engine
// behind the page's peer connections) does not exist on this branch, so each
// window's phone gets a stand-in session description handler that offers a
// fixed SDP, and an empty microphone stream. Everything above the media is real.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { startBackend, memoryVault } from "./kit/backend.mjs";
import { openPage, fakeCommand, trustCertificate } from "./kit/harness.mjs";
import { FakeService, SESSION, deferred, reply, started, signIn } from "./kit/service.mjs";
import { defineStubMedia } from "./kit/phone.mjs";
import { startPbx } from "../pbx/pbx.mjs";

const pbx = await startPbx({ users: { 1001: "alpha-pw", 1002: "bravo-pw" } });
after(() => pbx.stop());
await trustCertificate(pbx.domain, pbx.certPem);

const PEOPLE = {
  "grace@acme.example": { ...SESSION, agentId: "ag-1", pbxExtension: "1001", accessToken: "tok-a" },
  "tom@acme.example": { ...SESSION, name: "Tom Mwangi", userEmail: "tom@acme.example", agentId: "ag-2", pbxExtension: "1002", accessToken: "tok-b" },
};
// The phones start once the test has put the stand-in media in place.
const gates = { "ag-1": deferred(), "ag-2": deferred() };
const service = new FakeService();
service.on("POST", "/login", (req) => {
  const who = PEOPLE[new URLSearchParams(req.body).get("email")];
  return who ? reply(200, { ...who, workspace: undefined }) : reply(401, {});
});
service.on("GET", /^\/api\/agents\/[^/]+\/sip-config$/, async (req) => {
  const id = req.path.split("/")[3];
  await gates[id].promise;
  return id === "ag-1" ? pbx.sipConfig("1001", { extension: "Front desk" }) : pbx.sipConfig("1002");
});
const backend = await startBackend(service);
after(() => backend.close());
await memoryVault();
const notified = [];
await fakeCommand("notification.is_permission_granted", () => true);
await fakeCommand("notification.notify", (args) => { notified.push(args.title); return null; });

// Runs in the page: the stand-in media (window.StubMedia, defineStubMedia)
// and microphone for the phone the controller created at sign-in.
function standInMedia() {
  const grant = async () => new MediaStream();
  for (const o of [navigator.mediaDevices, MediaDevices.prototype]) {
    Object.defineProperty(o, "getUserMedia", { configurable: true, writable: true, value: grant });
  }
  window.__phone.sdhFactory = () => new window.StubMedia();
  return true;
}

async function signedIn(email, agentId) {
  const page = await openPage();
  await started(page);
  await signIn(page, { ws: "acme", email, password: "pw" });
  await page.waitFor(() => Boolean(window.__phone), 15000);
  await page.eval(defineStubMedia);
  await page.eval(standInMedia);
  gates[agentId].resolve();
  await page.waitFor(() => window.__phone.state === "registered" && document.getElementById("conn-banner").hidden, 30000);
  return page;
}

const a = await signedIn("grace@acme.example", "ag-1");
const b = await signedIn("tom@acme.example", "ag-2");
after(() => Promise.all([a.close(), b.close()]));

const screen = (page) => page.eval(() => {
  const shown = (id) => !document.getElementById(id).hidden;
  return {
    open: shown("call"),
    name: document.getElementById("call-name").textContent,
    number: document.getElementById("call-number").textContent,
    status: document.getElementById("call-status").textContent,
    answer: shown("btn-answer"),
    decline: shown("btn-decline"),
    end: shown("btn-hangup"),
    controls: shown("call-controls"),
  };
});
const recentsLoads = (token) => backend.requests.filter((r) => r.method === "GET" &&
  r.path.startsWith("/api/calls/in-org/") && r.headers.authorization === `Bearer ${token}`).length;

test("a call from the dialer: ring, answer, clock, hold, keypad, end, recents reload", async () => {
  const since = pbx.mark();
  await a.click('.tabbar button[data-tab="dialer"]');
  await a.type("#dial-input", "1002");
  await a.click("#dial-call");

  // B rings with A's name and number; A is calling.
  await b.waitFor(() => !document.getElementById("call").hidden, 10000);
  assert.deepEqual(await screen(b), {
    open: true, name: "Front desk", number: "1001", status: "Incoming call",
    answer: true, decline: true, end: false, controls: false,
  });
  assert.deepEqual(await screen(a), {
    open: true, name: "1002", number: "", status: "Calling…",
    answer: false, decline: false, end: true, controls: false,
  });
  const invite = pbx.messages((m) => m.index >= since && m.method === "INVITE" && m.fromUser === "1001")[0];
  assert.equal(invite.uri, "sip:1002@sip.orvanta.app");

  // Answer: both clocks start and tick.
  await b.click("#btn-answer");
  for (const p of [a, b]) {
    await p.waitFor(() => !document.getElementById("call-controls").hidden, 10000);
    await p.waitFor(() => /^0:0[1-9]$/.test(document.getElementById("call-status").textContent), 5000);
  }
  assert.deepEqual({ ...(await screen(b)), status: "" }, {
    open: true, name: "Front desk", number: "1001", status: "",
    answer: false, decline: false, end: true, controls: true,
  });

  // The dialog is confirmed at the PBX before anything is asked of it.
  const ok = await pbx.waitForMessage((m) => m.status === 200 && m.cseq.method === "INVITE" && m.callId === invite.callId, { since });
  await pbx.waitForMessage((m) => m.method === "ACK" && m.cseq.seq === ok.cseq.seq && m.index > ok.index, { since });

  // Hold: the far end is asked to stop sending; the clock says so. Then resume.
  let at = pbx.mark();
  await a.click("#btn-hold");
  const hold = await pbx.waitForMessage((m) => m.method === "INVITE" && m.callId === invite.callId, { since: at });
  assert.match(hold.body, /^a=sendonly\r$/m);
  assert.doesNotMatch(hold.body, /^a=sendrecv\r$/m);
  await a.waitFor(() => window.__phone.held && document.getElementById("btn-hold").classList.contains("on"));
  await a.waitFor(() => /^On hold · 0:\d\d$/.test(document.getElementById("call-status").textContent), 3000);
  // A second press while the first re-INVITE is pending is refused: resume once it is done.
  await pbx.waitForMessage((m) => m.method === "ACK" && m.callId === invite.callId && m.cseq.seq === hold.cseq.seq, { since: at });
  at = pbx.mark();
  await a.click("#btn-hold");
  const resume = await pbx.waitForMessage((m) => m.method === "INVITE" && m.callId === invite.callId, { since: at });
  assert.match(resume.body, /^a=sendrecv\r$/m);
  await pbx.waitForMessage((m) => m.method === "ACK" && m.callId === invite.callId && m.cseq.seq === resume.cseq.seq, { since: at });
  await a.waitFor(() => !window.__phone.held && /^0:\d\d$/.test(document.getElementById("call-status").textContent), 3000);

  // Keypad digits reach the far end in the dialog.
  at = pbx.mark();
  await b.click("#btn-keypad");
  assert.equal(await b.eval(() => !document.getElementById("call-keypad").hidden), true);
  await b.click('#call-keypad button[aria-label="7"]');
  await b.click('#call-keypad button[aria-label="#"]');
  const first = await pbx.waitForMessage((m) => m.method === "INFO" && m.callId === invite.callId, { since: at });
  const second = await pbx.waitForMessage((m) => m.method === "INFO" && m.index > first.index, { since: at });
  assert.match(first.body, /^Signal=7\r$/m);
  assert.match(second.body, /^Signal=#\r$/m);
  assert.equal(first.fromUser, "1002");

  // End from A: BYE, both screens close, and both reload their recents.
  const before = { a: recentsLoads("tok-a"), b: recentsLoads("tok-b") };
  at = pbx.mark();
  await a.click("#btn-hangup");
  const bye = await pbx.waitForMessage((m) => m.method === "BYE", { since: at });
  assert.equal(bye.callId, invite.callId);
  for (const p of [a, b]) await p.waitFor(() => document.getElementById("call").hidden, 10000);
  const end = Date.now() + 10000;
  while (recentsLoads("tok-a") <= before.a || recentsLoads("tok-b") <= before.b) {
    assert.ok(Date.now() < end, "recents reload after the call");
    await new Promise((r) => setTimeout(r, 50));
  }
});

test("declining on the call screen ends the caller's call too", async () => {
  const since = pbx.mark();
  await a.type("#dial-input", "1002");
  await a.click("#dial-call");
  await b.waitFor(() => !document.getElementById("btn-answer").hidden, 10000);
  const callId = pbx.messages((m) => m.index >= since && m.method === "INVITE" && m.fromUser === "1001")[0].callId;
  await b.click("#btn-decline");
  await pbx.waitForMessage((m) => m.status === 486 && m.callId === callId, { since });
  for (const p of [a, b]) await p.waitFor(() => document.getElementById("call").hidden, 10000);
  assert.equal(await a.eval(() => Boolean(window.__phone.session)), false);
});

test.skip("audio flows both ways and hold silences it (no native media engine behind the page's peer connections yet)");
