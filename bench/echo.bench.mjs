// Echo cancellation on a real sound server: what our speaker plays reaches
// our microphone again (the default speaker plays into the microphone's
// source, as a loudspeaker heard by the microphone), beside our own voice
// (a 440 Hz tone). The far end (a phone page with test
// devices) talks with a 1100 Hz tone and listens to what we send. Prints the
// echo return loss enhancement each second (the echo's level in our
// microphone against what is left of it at the far end), beside how our own
// tone fares on the same way (its share of what the far end hears, and its
// gain). Goal: at least 20 dB after 3 s, our tone still the main sound.
// Run through bench/echo.sh (a private network namespace, a display).
// runner: --audio-source "audiotestsrc is-live=true wave=sine volume=0.3 freq=1100"
// runner: --audio-sink "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! udpsink host=127.0.0.1 port=47451 sync=true async=false"
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { trustCertificate, sleep } from "../tests/page/kit/harness.mjs";
import { phonePage, peerPhonePage, register } from "../tests/page/kit/phone.mjs";
import { startPulse } from "../tests/media/pulse.mjs";
import { UdpSpeaker, RATE, toneShare } from "../tests/media/tone.mjs";
import { startPbx } from "../tests/pbx/pbx.mjs";

const FAR_HZ = 1100;
const OUR_HZ = 440;
const GOAL_DB = 20;

// Power of the `freq` component of `s` (Goertzel), per sample.
function power(s, freq) {
  const k = 2 * Math.cos((2 * Math.PI * freq) / RATE);
  let s1 = 0, s2 = 0;
  for (const x of s) {
    const s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (s.length * s.length);
}
const db = (x) => 10 * Math.log10(x);

const pbx = await startPbx({ users: { 1001: "alpha-pw", 1002: "bravo-pw" } });
after(() => pbx.stop());
await trustCertificate(pbx.domain, pbx.certPem);
const pulse = await startPulse({ sinks: ["speaker"], sources: { mic: OUR_HZ }, echo: "mic" });
after(() => pulse.stop());
const mic = pulse.monitor("mic");
const farHears = new UdpSpeaker(47451);
await farHears.listen();
after(() => farHears.close());
const far = await phonePage();
const us = await peerPhonePage({}, ["--webview-cert", `${pbx.domain}=${pbx.certFile}`], pulse.env);
after(() => Promise.all([far.close(), us.close()]));
await register(far, pbx.sipConfig("1001"));
await register(us, pbx.sipConfig("1002"));

test("echo return loss enhancement at the far end", async () => {
  assert.deepEqual(await us.run("call", "1001"), { ok: true, value: null });
  await far.waitEvent("incoming");
  assert.deepEqual(await far.run("answer"), { ok: true, value: null });
  await us.waitEvent("established");
  const start = Date.now();
  const after3 = []; // the seconds after the first three
  console.log("  s   echo in mic   echo at far end   ERLE    our tone at far end (share, gain)");
  for (let second = 1; second <= 8; second++) {
    await sleep(start + second * 1000 - Date.now());
    const inMic = mic.last(500);
    const atFar = (farHears.recent(500)[0] || { samples: [] }).samples;
    if (!atFar.length) {
      console.log(`  ${second}   (nothing arrives at the far end yet)`);
      continue;
    }
    const echoIn = power(inMic, FAR_HZ);
    const echoOut = power(atFar, FAR_HZ);
    // What our microphone path does to our own voice (noise suppression,
    // gain control, codec), printed beside: the echo must go, our voice stay.
    const gain = power(atFar, OUR_HZ) / Math.max(power(inMic, OUR_HZ), 1e-9);
    const erle = db(echoIn / Math.max(echoOut, 1e-9));
    const ours = toneShare(atFar, OUR_HZ);
    if (second > 3) after3.push({ erle, ours });
    console.log(
      `  ${second}   ${db(echoIn).toFixed(1).padStart(7)} dB   ${db(Math.max(echoOut, 1e-9)).toFixed(1).padStart(9)} dB   ` +
        `${erle.toFixed(1).padStart(5)} dB   ${(100 * ours).toFixed(0)} % of its energy, ${db(gain).toFixed(1)} dB`,
    );
  }
  await us.run("hangup");
  const worst = Math.min(...after3.map((x) => x.erle));
  const passes = after3.length > 0 && after3.every((x) => x.ours > 0.5);
  const met = worst >= GOAL_DB && passes;
  console.log(
    `ERLE after 3 s, the worst second: ${worst.toFixed(1)} dB (goal ${GOAL_DB} dB); ` +
      `our tone ${passes ? "passes" : "does not pass"}: goal ${met ? "met" : "NOT met"}`,
  );
});
