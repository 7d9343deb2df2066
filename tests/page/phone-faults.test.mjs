// The signed-in app on a network that fails, one row per fault: the test PBX
// killed (every socket closes) or frozen (SIGSTOP: the sockets stay open and
// nothing answers, as on a path that drops packets) while a call is ringing
// out, being cancelled, ringing in, established or held; and the window shown
// again, or the network reported back, during a call whose registration was
// refused. The far end is a real WebRTC peer: another Orvanta page in its own
// runner with the native media engine. For each row: what the user sees within
// a bounded time, the microphone released once the call is over, and a call in
// and a call out working once the phone is registered again.
// runner: --audio-source "audiotestsrc is-live=true wave=sine volume=0.3 freq=700"
// runner: --audio-sink "fakesink sync=false"
import { test, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { started, signIn, visible } from "./kit/service.mjs";
import { appOnPbx, peerPhonePage, register, toneSource } from "./kit/phone.mjs";

// The connection check, shortened from 20 s + 8 s so a frozen PBX is noticed
// in seconds.
const CHECK = { everyMs: 1000, answerMs: 3000 };
// How long the user may wait to see a fault: a closed socket is seen at once,
// a silent one after at most one check and its answer time.
const SEEN_KILLED_MS = 5000;
const SEEN_FROZEN_MS = CHECK.everyMs + CHECK.answerMs + 5000;

const { pbx, app } = await appOnPbx({ 1002: "peer-pw" });
after(() => pbx.stop());
const peer = await peerPhonePage({ check: CHECK }, [
  "--audio-source", toneSource(1100),
  "--audio-sink", "fakesink sync=false",
  "--webview-cert", `${pbx.domain}=${pbx.certFile}`,
]);
after(() => Promise.all([app.close(), peer.close()]));
await register(peer, pbx.sipConfig("1002"));

await started(app);
await signIn(app);
await app.waitFor(() => !document.getElementById("home").hidden);
await app.waitFor(() => window.__phone && window.__phone.state === "registered", 10000);
// Watches the app's phone and the media it opens: every peer connection and
// every capture track, so a test can tell that the microphone was let go.
await app.eval((check) => {
  const p = window.__phone;
  p.checkEveryMs = check.everyMs;
  p.checkAnswerMs = check.answerMs;
  window.__ended = 0;
  p.on("ended", () => window.__ended++);
  const media = (window.__media = { pcs: [], tracks: [] });
  const Native = window.RTCPeerConnection;
  Object.defineProperty(window, "RTCPeerConnection", {
    configurable: true,
    writable: true,
    value: class extends Native {
      constructor(...args) {
        super(...args);
        media.pcs.push(this);
      }
    },
  });
  const gum = navigator.mediaDevices.getUserMedia;
  Object.defineProperty(navigator.mediaDevices, "getUserMedia", {
    configurable: true,
    writable: true,
    value: async (c) => {
      const s = await gum.call(navigator.mediaDevices, c);
      media.tracks.push(...s.getTracks());
      return s;
    },
  });
  // Verifies the connection now, and from then on at the test's pace.
  window.dispatchEvent(new Event("online"));
  return true;
}, CHECK);

const banner = () => app.eval(() => {
  const b = document.getElementById("conn-banner");
  return b.hidden ? null : { cls: b.className, text: b.textContent };
});
const CONNECTING = { cls: "banner", text: "Connecting to the phone system…" };
const screenShown = () => app.eval(() => !document.getElementById("call").hidden);
const appState = () => app.eval(() => window.__phone.state);
const ended = () => app.eval(() => window.__ended);
const appCallId = () => app.eval(() => window.__phone.session && window.__phone.session.request.callId);
// The microphone let go: every peer connection closed, every capture track ended.
const waitReleased = () => app.waitFor(() => window.__media.pcs.every((pc) => pc.signalingState === "closed") &&
  window.__media.tracks.every((t) => t.readyState === "ended"), 5000);
const mediaOpened = () => app.eval(() => window.__media.pcs.length);

// The call screen is up with this status (a closed screen keeps its last texts).
const waitScreen = (status, timeoutMs = 10000) => app.waitFor((st) => !document.getElementById("call").hidden &&
  document.getElementById("call-status").textContent === st, timeoutMs, status);

// Both phones registered, with no call and no screen.
async function settle() {
  await app.eval(() => window.dispatchEvent(new Event("online")));
  await peer.eval(() => window.T.phone.nudge());
  await app.waitFor(() => document.getElementById("conn-banner").hidden, 30000);
  await peer.waitState("registered", 30000);
  await app.waitFor(() => !window.__phone.session && document.getElementById("call").hidden, 10000);
  await peer.waitFor(() => !window.T.phone.session, 10000);
}

afterEach(async () => {
  if (!pbx.running) await pbx.restart();
  pbx.thaw();
  await app.eval(() => window.__phone.hangup());
  await peer.eval(() => window.T.phone.hangup());
  await settle();
  await peer.clearEvents();
});

async function dialPeer() {
  await app.type("#dial-input", "1002");
  await app.click("#dial-call");
  await peer.waitFor(() => window.T.events.some((e) => e[0] === "incoming"), 10000);
  await waitScreen("Calling…");
}

async function established() {
  await app.waitFor(() => !document.getElementById("call-controls").hidden, 10000);
  await peer.waitFor(() => window.T.events.some((e) => e[0] === "established"), 10000);
}

// Each phase brings the call to its state; the session's state proves it.
const PHASES = {
  "outgoing ringing": { reach: dialPeer, state: "Establishing" },
  // End pressed while the PBX is frozen: the CANCEL goes nowhere and the call
  // stays cancelling; killing the frozen PBX then closes the socket on it.
  cancelling: {
    reach: async () => {
      await dialPeer();
      pbx.freeze();
      await app.click("#btn-hangup");
    },
    state: "Terminating",
    frozenAlready: true,
  },
  "incoming ringing": {
    reach: async () => {
      assert.deepEqual(await peer.run("call", "1001"), { ok: true, value: null });
      await waitScreen("Incoming call");
    },
    state: "Initial",
  },
  established: {
    reach: async () => {
      await dialPeer();
      assert.deepEqual(await peer.run("answer"), { ok: true, value: null });
      await established();
    },
    state: "Established",
  },
  held: {
    reach: async () => {
      await PHASES.established.reach();
      await app.click("#btn-hold");
      await app.waitFor(() => window.__phone.held && document.getElementById("btn-hold").classList.contains("on"), 10000);
    },
    state: "Established",
  },
};

const FAULTS = {
  killed: { apply: () => pbx.kill(), seenMs: SEEN_KILLED_MS },
  frozen: { apply: (phase) => (phase.frozenAlready ? undefined : pbx.freeze()), seenMs: SEEN_FROZEN_MS },
};

// A call from the peer answered in the app, then a call from the app answered
// by the peer; each ended by the side that did not start it, and the
// microphone released after each.
async function callsWork() {
  await peer.clearEvents();
  assert.deepEqual(await peer.run("call", "1001"), { ok: true, value: null });
  await waitScreen("Incoming call");
  await app.click("#btn-answer");
  await established();
  await app.click("#btn-hangup");
  await app.waitFor(() => document.getElementById("call").hidden, 10000);
  await peer.waitFor(() => !window.T.phone.session, 10000);
  await waitReleased();

  await peer.clearEvents();
  await dialPeer();
  assert.deepEqual(await peer.run("answer"), { ok: true, value: null });
  await established();
  await peer.run("hangup");
  await app.waitFor(() => document.getElementById("call").hidden, 10000);
  await waitReleased();
}

for (const [faultName, fault] of Object.entries(FAULTS)) {
  for (const [phaseName, phase] of Object.entries(PHASES)) {
    test(`PBX ${faultName} during ${phaseName}: the call screen closes, the banner shows, the microphone is let go; calls work once registered again`, async () => {
      const endedBefore = await ended();
      await phase.reach();
      assert.equal(await app.eval(() => window.__phone.session.state), phase.state);
      assert.equal(await screenShown(), true);
      await fault.apply(phase);

      await app.waitFor(() => document.getElementById("call").hidden && !document.getElementById("conn-banner").hidden, fault.seenMs);
      assert.deepEqual(await banner(), CONNECTING);
      assert.equal(await appState(), "connecting");
      assert.equal(await app.eval(() => window.__phone.session), null);
      if (phaseName === "established" || phaseName === "held") assert.ok((await mediaOpened()) > 0, "the call had media");
      await waitReleased();

      if (faultName === "killed") await pbx.restart();
      else pbx.thaw();
      await settle();
      assert.equal(await ended(), endedBefore + 1, "ended once");
      await callsWork();
    });
  }
}

// The registration refused on the open connection during a call: the PBX
// answers a refresh with wrong credentials 401 twice.
async function refuseRegistration() {
  await app.eval(async () => {
    const p = window.__phone;
    const right = p.ua.options.authorizationPassword;
    p.ua.options.authorizationPassword = "wrong";
    // Without the earlier answer to its challenge, which it would still accept.
    delete p.registerer.request.headers.Authorization;
    try {
      await p.registerer.register();
      await new Promise((resolve) => {
        const off = p.on("state", (s) => {
          if (s !== "connecting") return;
          off();
          resolve();
        });
      });
    } finally {
      p.ua.options.authorizationPassword = right;
    }
    return true;
  });
}

const WAKE = {
  "the window hidden and shown": () => {
    for (const v of ["hidden", "visible"]) {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => v });
      document.dispatchEvent(new Event("visibilitychange"));
    }
    delete document.visibilityState;
  },
  "the network reported back": () => window.dispatchEvent(new Event("online")),
};

for (const [wakeName, wake] of Object.entries(WAKE)) {
  test(`${wakeName} during a call whose registration was refused: the call goes on, registered again on its connection`, async () => {
    await PHASES.established.reach();
    const callId = await appCallId();
    const regId = await app.eval(() => window.__phone.registerer.request.callId);
    await refuseRegistration();
    await app.waitFor(() => !document.getElementById("conn-banner").hidden);
    assert.deepEqual(await banner(), CONNECTING);
    assert.equal(await appState(), "connecting");

    const since = pbx.mark();
    await app.eval(wake);
    await app.waitFor(() => document.getElementById("conn-banner").hidden, 5000);
    assert.equal(await appState(), "registered");
    await pbx.settled(300);
    assert.equal(pbx.messages((m) => m.index >= since && m.callId === callId).length, 0, "nothing sent for the call");
    const renewed = pbx.messages((m) => m.index >= since && m.method === "REGISTER" && m.fromUser === "1001");
    assert.ok(renewed.length > 0 && renewed.every((m) => m.callId === regId), "renewed on the same registration");
    assert.equal(await appCallId(), callId);
    assert.equal(await app.eval(() => window.__phone.session.state), "Established");
    assert.equal(await screenShown(), true);
    assert.equal(await visible(app, "btn-hangup"), true);
    assert.equal(await peer.eval(() => window.T.phone.session.state), "Established");

    await app.click("#btn-hangup");
    await app.waitFor(() => document.getElementById("call").hidden, 10000);
    await waitReleased();
    await pbx.settled(300);
    assert.equal(await appState(), "registered");
    await callsWork();
  });
}
