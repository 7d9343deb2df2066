// Peer connections in the page: the layer over the native media engine, two
// connections of one page calling each other with a tone as microphone and a
// UDP analyser as speaker.
// runner: --audio-source "audiotestsrc is-live=true wave=sine volume=0.3 freq=440"
// runner: --audio-sink "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! udpsink host=127.0.0.1 port=47311 sync=true async=false"
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { openPage, sleep, fakeCommand } from "./kit/harness.mjs";
import { UdpSpeaker, until } from "../media/tone.mjs";

// How long audio may take to start or stop before a test calls it wrong: a
// bound for a broken path, not a speed goal (bench/media.sh measures speed).
const HEAR_MS = 10000;
const speaker = new UdpSpeaker(47311);
await speaker.listen();
const page = await openPage();
after(async () => {
  await page.close();
  speaker.close();
});

// Helpers that live in the page: a call between two connections of its own.
const setup = async () =>
  page.eval(() => {
    const log = (window.__log = []);
    // As SIP.js does: wait for gathering to complete, but after `ms` go on
    // with what was gathered. A busy machine may not have a host candidate
    // by then; the wait goes on until one is there.
    const hasCandidate = (pc) => /a=candidate:/.test((pc.localDescription && pc.localDescription.sdp) || "");
    const gathered = (pc, ms) =>
      new Promise((resolve) => {
        let late = false;
        const check = () => {
          if (pc.iceGatheringState === "complete" || (late && hasCandidate(pc))) resolve();
        };
        setTimeout(() => ((late = true), check()), ms);
        pc.addEventListener("icegatheringstatechange", check);
        pc.addEventListener("icecandidate", () => setTimeout(check));
        check();
      });
    const watch = (name, pc) => {
      for (const ev of ["signalingstatechange", "icegatheringstatechange", "iceconnectionstatechange", "connectionstatechange", "track", "icecandidate", "negotiationneeded"])
        pc.addEventListener(ev, (e) => {
          const detail =
            ev === "signalingstatechange" ? pc.signalingState
            : ev === "icegatheringstatechange" ? pc.iceGatheringState
            : ev === "iceconnectionstatechange" ? pc.iceConnectionState
            : ev === "connectionstatechange" ? pc.connectionState
            : ev === "icecandidate" ? (e.candidate ? "candidate" : "null")
            : ev === "track" ? e.track.kind
            : "";
          log.push(`${name}:${ev}:${detail}`);
        });
    };
    window.__call = {
      gathered,
      async make(munge = (s) => s) {
        const mic = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
        const a = new RTCPeerConnection({ iceServers: [{ urls: "stun:192.0.2.9:19302" }] });
        const b = new RTCPeerConnection({ iceServers: [{ urls: "stun:192.0.2.9:19302" }] });
        watch("a", a);
        watch("b", b);
        a.addTrack(mic.getAudioTracks()[0].clone(), mic);
        b.addTrack(mic.getAudioTracks()[0].clone(), mic);
        window.__pcs = { a, b };
        await this.negotiate(a, b, munge);
        return { a, b };
      },
      async negotiate(a, b, munge = (s) => s) {
        const offer = await a.createOffer();
        await a.setLocalDescription({ type: "offer", sdp: munge(offer.sdp) });
        await gathered(a, 500);
        await b.setRemoteDescription(a.localDescription);
        await b.setLocalDescription(await b.createAnswer());
        await gathered(b, 500);
        await a.setRemoteDescription(b.localDescription);
      },
      connected(pc) {
        return new Promise((resolve) => {
          if (pc.connectionState === "connected") return resolve(true);
          pc.addEventListener("connectionstatechange", () => pc.connectionState === "connected" && resolve(true));
        });
      },
      close() {
        for (const pc of Object.values(window.__pcs || {})) pc.close();
        window.__pcs = null;
      },
    };
    return true;
  });

before(setup);

const streamsHearing = (freq) => speaker.heard([freq]).filter((s) => s.what === freq).length;

test("the layer stands in for WebKit's missing peer connections", async () => {
  const r = await page.eval(() => ({
    pc: typeof RTCPeerConnection,
    dtmf: typeof RTCDTMFSender,
    sender: typeof RTCRtpSender,
    transceiver: typeof RTCRtpTransceiver,
    eventTarget: RTCPeerConnection.prototype instanceof EventTarget,
    hidden: (() => {
      const pc = new RTCPeerConnection();
      const n = Object.keys(pc).length;
      pc.close();
      return n;
    })(),
  }));
  assert.deepEqual(r, { pc: "function", dtmf: "function", sender: "function", transceiver: "function", eventTarget: true, hidden: 0 });
});

// The engine gets ready for calls (plugins, DTLS certificate) once the page
// opens its first SIP connection; other WebSockets are none of its business,
// and the sockets stay the page's own.
test("the page's first SIP WebSocket, and only that, has the engine get ready for calls", async () => {
  let asked = 0;
  await fakeCommand("media_prepare", () => {
    asked++;
    return null;
  });
  // Opens sockets with these protocol lists, then asks for preparation
  // itself: bridge calls arrive in order, so once that one is answered the
  // sockets' requests have been seen.
  const open = (lists) =>
    page.eval(async (lists) => {
      const ok = lists.map((protocols) => {
        const url = "wss://sip.orvanta.app/ws";
        const ws = protocols === null ? new WebSocket(url) : new WebSocket(url, protocols);
        const fine = ws instanceof WebSocket && ws.readyState === WebSocket.CONNECTING && ws.url === url;
        ws.close();
        return fine;
      });
      await window.__ORVANTA__.invoke("media_prepare", {});
      return ok;
    }, lists);
  try {
    assert.deepEqual(await open([null, "chat", ["chat", "json"]]), [true, true, true]);
    assert.equal(asked, 1, "no request from sockets of other protocols");
    assert.deepEqual(await open(["sip", ["chat", "SIP"], "sip"]), [true, true, true]);
    assert.equal(asked, 3, "one request from the SIP sockets");
  } finally {
    await fakeCommand("media_prepare", null);
  }
});

test("two connections offer and answer; each side hears the other once connected", async () => {
  const t = await page.eval(async () => {
    const { a, b } = await window.__call.make();
    await Promise.all([window.__call.connected(a), window.__call.connected(b)]);
    const sdp = { offer: a.localDescription.sdp, answer: b.localDescription.sdp };
    return { sdp, states: [a.signalingState, b.signalingState, a.iceConnectionState, b.iceConnectionState], log: window.__log };
  });
  const both = await until(() => streamsHearing(440) === 2, HEAR_MS);
  assert.ok(both, `both streams carry the tone: ${JSON.stringify(speaker.heard([440]))}`);

  for (const sdp of [t.sdp.offer, t.sdp.answer]) {
    assert.match(sdp, /\r\n$/);
    assert.doesNotMatch(sdp, /[^\r]\n/);
    assert.match(sdp, /a=candidate:\S+ 1 UDP \d+ 192\.0\.2\.1 \d+ typ host/i, "a usable candidate on the test address");
    assert.doesNotMatch(sdp, /m=audio 9 /);
    assert.match(sdp, /a=fingerprint:sha-256 /);
  }
  assert.deepEqual(t.states.slice(0, 2), ["stable", "stable"]);
  // A browser's order: signaling state first, then the track, gathering after the local description.
  const order = (prefix) => t.log.filter((l) => l.startsWith(prefix));
  const b = order("b:");
  assert.ok(b.indexOf("b:signalingstatechange:have-remote-offer") < b.indexOf("b:track:audio"), b.join(" "));
  assert.ok(b.indexOf("b:track:audio") < b.indexOf("b:signalingstatechange:stable"), b.join(" "));
  const a = order("a:");
  assert.ok(a.indexOf("a:signalingstatechange:have-local-offer") < a.indexOf("a:icegatheringstatechange:gathering"), a.join(" "));
  assert.ok(a.includes("a:connectionstatechange:connected"), a.join(" "));
});

test("disabling a sender's track mutes sending, a receiver's track mutes playback", async () => {
  assert.ok(await until(() => streamsHearing(440) === 2, HEAR_MS), "call from the previous case is up");
  await page.eval(() => {
    window.__pcs.a.getSenders()[0].track.enabled = false;
  });
  assert.ok(await until(() => streamsHearing(440) === 1, HEAR_MS), JSON.stringify(speaker.heard([440])));
  await page.eval(() => {
    window.__pcs.a.getSenders()[0].track.enabled = true;
    window.__pcs.a.getReceivers()[0].track.enabled = false;
  });
  await sleep(300);
  assert.ok(await until(() => streamsHearing(440) === 1, HEAR_MS), JSON.stringify(speaker.heard([440])));
  await page.eval(() => {
    window.__pcs.a.getReceivers()[0].track.enabled = true;
  });
  assert.ok(await until(() => streamsHearing(440) === 2, HEAR_MS), JSON.stringify(speaker.heard([440])));
});

test("hold through a rewritten offer stops the held side; a plain re-offer resumes", async () => {
  const held = await page.eval(async () => {
    const { a, b } = window.__pcs;
    await window.__call.negotiate(a, b, (s) => s.replace(/a=sendrecv\r\n/g, "a=sendonly\r\n"));
    return { offer: a.localDescription.sdp, answer: b.localDescription.sdp, current: a.getTransceivers()[0].currentDirection };
  });
  assert.match(held.offer, /a=sendonly\r\n/);
  assert.match(held.answer, /a=recvonly\r\n/);
  assert.match(held.answer, /a=candidate:/);
  assert.doesNotMatch(held.answer, /c=IN IP4 0\.0\.0\.0/);
  assert.equal(held.current, "sendonly");
  assert.ok(await until(() => streamsHearing(440) === 1, HEAR_MS), JSON.stringify(speaker.heard([440])));

  const resumed = await page.eval(async () => {
    const { a, b } = window.__pcs;
    await window.__call.negotiate(a, b);
    return b.localDescription.sdp;
  });
  assert.match(resumed, /a=sendrecv\r\n/);
  assert.ok(await until(() => streamsHearing(440) === 2, HEAR_MS), JSON.stringify(speaker.heard([440])));
});

test("DTMF: tone events in order, digits arrive at the far end as telephone-events", async () => {
  const r = await page.eval(async () => {
    const { a } = window.__pcs;
    const received = [];
    await window.__ORVANTA__.event.listen("media", (e) => e.payload.type === "dtmf" && received.push(e.payload.tone));
    const dtmf = a.getSenders()[0].dtmf;
    const changes = [];
    dtmf.ontonechange = (e) => changes.push(e.tone);
    const before = { can: dtmf.canInsertDTMF };
    dtmf.insertDTMF("5#", 120, 70);
    const buffer = dtmf.toneBuffer;
    await new Promise((r) => setTimeout(r, 1000));
    let bad = null;
    try {
      dtmf.insertDTMF("5x");
    } catch (e) {
      bad = e.name;
    }
    return { before, buffer, changes, received, bad };
  });
  assert.deepEqual(r.before, { can: true });
  assert.equal(r.buffer, "5#");
  assert.deepEqual(r.changes, ["5", "#", ""]);
  assert.deepEqual(r.received, ["5", "#"]);
  assert.equal(r.bad, "InvalidCharacterError");
});

test("bad input fails the promise; close ends the engine's connection", async () => {
  const r = await page.eval(async () => {
    const pc = new RTCPeerConnection();
    const out = {};
    for (const [name, sdp] of [["garbage", "hello"], ["no media", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"]]) {
      try {
        await pc.setRemoteDescription({ type: "offer", sdp });
        out[name] = "accepted";
      } catch (e) {
        out[name] = e.name;
      }
    }
    try {
      await pc.createAnswer();
    } catch (e) {
      out.answerInStable = e.name;
    }
    pc.close();
    try {
      await pc.createOffer();
    } catch (e) {
      out.afterClose = e.name;
    }
    out.state = pc.signalingState;
    return out;
  });
  assert.deepEqual(r, { garbage: "OperationError", "no media": "OperationError", answerInStable: "InvalidStateError", afterClose: "InvalidStateError", state: "closed" });

  await page.eval(() => window.__call.close());
  assert.ok(await until(() => speaker.recent().length === 0, HEAR_MS), "nothing plays after close");
});

test("with the STUN server unreachable the offer still carries host candidates before gathering ends", async () => {
  const r = await page.eval(async () => {
    const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
    const pc = new RTCPeerConnection({ iceServers: [{ urls: "stun:192.0.2.9:19302" }] });
    pc.addTrack(mic.getAudioTracks()[0], mic);
    await pc.setLocalDescription(await pc.createOffer());
    // The host candidate comes while the STUN server is still being asked.
    await new Promise((resolve) => pc.addEventListener("icecandidate", (e) => e.candidate && / typ host/.test(e.candidate.candidate) && resolve()));
    const out = { sdp: pc.localDescription.sdp, state: pc.iceGatheringState };
    pc.close();
    return out;
  });
  assert.match(r.sdp, /a=candidate:\S+ 1 UDP \d+ 192\.0\.2\.1 \d+ typ host/i, r.sdp);
  assert.match(r.sdp, /c=IN IP4 192\.0\.2\.1\r\n/);
});

test("a page that unloads releases all its connections", async () => {
  await page.eval(async () => {
    await window.__call.make();
  });
  assert.ok(await until(() => streamsHearing(440) === 2, HEAR_MS), "call up");
  await page.reload();
  assert.ok(await until(() => speaker.recent().length === 0, HEAR_MS), JSON.stringify(speaker.heard([440])));
  await setup();
});
