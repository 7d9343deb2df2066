// Audio capture when the microphone cannot be opened: getUserMedia rejects as
// a browser's does, and peer connections still work without one.
// runner: --audio-source "filesrc location=/nonexistent/microphone.raw"
// runner: --audio-sink "fakesink sync=false"
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./kit/harness.mjs";

const page = await openPage();
after(() => page.close());

test("getUserMedia rejects with NotFoundError when the capture device does not open", async () => {
  const r = await page.eval(async () => {
    try {
      await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
      return { resolved: true };
    } catch (e) {
      return { name: e.name, isDOMException: e instanceof DOMException, message: e.message };
    }
  });
  assert.equal(r.name, "NotFoundError");
  assert.equal(r.isDOMException, true);
  assert.match(r.message, /\S/);
});

test("an offer needs no microphone", async () => {
  const r = await page.eval(async () => {
    const pc = new RTCPeerConnection();
    pc.addTransceiver("audio", { direction: "recvonly" });
    const offer = await pc.createOffer();
    pc.close();
    return offer.sdp;
  });
  assert.match(r, /m=audio \d+ UDP\/TLS\/RTP\/SAVPF 111 0 8 /);
  assert.match(r, /a=recvonly\r\n/);
});
