// A call on loopback, Orvanta against Chromium doing the same: two peer
// connections of one Orvanta page (the native engine) beside two headless
// Chromium browsers. Prints, in one run: answer to connected, answer to first
// audio, mouth-to-ear delay and CPU seconds per minute of call, with ratios.
// Run through bench/media.sh (a private network namespace, a display).
// The Orvanta microphone is fed from this script over UDP (raw 8 kHz samples)
// and its speaker played back to it, so both ends of the delay share one clock.
// runner: --audio-source "udpsrc port=47401 ! rawaudioparse use-sink-caps=false format=pcm pcm-format=s16le sample-rate=8000 num-channels=1 ! queue"
// runner: --audio-sink "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! udpsink host=127.0.0.1 port=47402 sync=true async=false"
import { test, after } from "node:test";
import dgram from "node:dgram";
import fs from "node:fs";
import { openPage, sleep } from "../tests/page/kit/harness.mjs";
import { UdpSpeaker, rms, until, RATE } from "../tests/media/tone.mjs";
import { launchChromium } from "../tests/media/chromium.mjs";

const CALL_SECONDS = Number(process.env.ORVANTA_BENCH_CALL_SECONDS || 20);
const BEEP_HZ = 1000;

// --- CPU time of process trees, from /proc.
const ticks = 100;
function children() {
  const map = new Map();
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, "utf8");
      const rest = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const ppid = Number(rest[1]);
      const cpu = (Number(rest[11]) + Number(rest[12])) / ticks;
      map.set(Number(d), { ppid, cpu });
    } catch {}
  }
  return map;
}
function treeCpu(root, exclude = new Set()) {
  const procs = children();
  let total = 0;
  const walk = (pid) => {
    if (exclude.has(pid)) return;
    const p = procs.get(pid);
    if (p) total += p.cpu;
    for (const [c, q] of procs) if (q.ppid === pid) walk(c);
  };
  walk(root);
  return total;
}

// --- Orvanta's microphone: 20 ms packets of a tone, silence or beeps.
const mic = dgram.createSocket("udp4");
let mode = "tone";
const beepSent = [];
let micTimer = null;
function startMic() {
  let n = 0;
  let phase = 0;
  const t0 = performance.now();
  const tick = () => {
    const due = t0 + n * 20;
    const buf = Buffer.alloc(320);
    // Beeps: 100 ms of tone every 600 ms.
    const beepOn = mode === "beeps" ? (n % 30) < 5 : mode === "tone";
    if (mode === "beeps" && n % 30 === 0) beepSent.push(performance.now());
    for (let i = 0; i < 160; i++) {
      const v = beepOn ? Math.round(0.3 * 32767 * Math.sin(phase)) : 0;
      phase += (2 * Math.PI * BEEP_HZ) / RATE;
      buf.writeInt16LE(v, i * 2);
    }
    mic.send(buf, 47401, "127.0.0.1");
    n++;
    micTimer = setTimeout(tick, Math.max(0, t0 + n * 20 - performance.now()));
    void due;
  };
  tick();
}

// Onsets of beeps in the speaker's streams (arrival time of the first loud packet).
function onsets(speaker, since) {
  const out = [];
  for (const s of speaker.streams.values()) {
    let quiet = 0;
    for (const p of s.packets) {
      const level = rms(s.samples.slice(p.index, p.index + p.n));
      if (level > 1000 && quiet >= 10 && p.at >= since) out.push(p.at);
      quiet = level < 300 ? quiet + 1 : 0;
    }
  }
  return out.sort((a, b) => a - b);
}
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
function delays(sent, heard) {
  const out = [];
  for (const h of heard) {
    const before = sent.filter((t) => t <= h).pop();
    if (before !== undefined && h - before < 500) out.push(h - before);
  }
  return out;
}

const results = {};
after(() => {
  const o = results.orvanta, c = results.chromium;
  if (!o || !c) return;
  const row = (name, a, b, unit) =>
    console.log(`${name.padEnd(30)} Orvanta ${a.toFixed(1).padStart(7)} ${unit}   Chromium ${b.toFixed(1).padStart(7)} ${unit}   ratio ${(a / b).toFixed(2)}`);
  console.log("");
  row("answer to connected", o.connectedMs, c.connectedMs, "ms");
  row("answer to first audio", o.firstAudioMs, c.firstAudioMs, "ms");
  row("mouth-to-ear (median)", o.mouthToEarMs, c.mouthToEarMs, "ms");
  row("CPU per minute of call", o.cpuPerMinute, c.cpuPerMinute, "s");
});

test("Orvanta: two peer connections of one page", async () => {
  const speaker = new UdpSpeaker(47402);
  await speaker.listen();
  startMic();
  const page = await openPage();
  const me = process.pid;
  const shell = process.ppid;
  try {
    const r = await page.eval(async () => {
      const gathered = (pc) =>
        new Promise((res) => {
          if (pc.iceGatheringState === "complete") return res();
          const t = setTimeout(res, 500);
          pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && (clearTimeout(t), res()));
        });
      const up = (pc) => new Promise((res) => (pc.connectionState === "connected" ? res() : pc.addEventListener("connectionstatechange", () => pc.connectionState === "connected" && res())));
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const a = new RTCPeerConnection(), b = new RTCPeerConnection();
      a.addTrack(stream.getAudioTracks()[0].clone(), stream);
      b.addTrack(stream.getAudioTracks()[0].clone(), stream);
      window.__bench = { a, b };
      await a.setLocalDescription(await a.createOffer());
      await gathered(a);
      await b.setRemoteDescription(a.localDescription);
      await b.setLocalDescription(await b.createAnswer());
      await gathered(b);
      window.__answer = b.localDescription;
      return true;
    });
    void r;
    const before = performance.now();
    const connectedMs = await page.eval(async () => {
      const { a, b } = window.__bench;
      const up = (pc) => new Promise((res) => (pc.connectionState === "connected" ? res() : pc.addEventListener("connectionstatechange", () => pc.connectionState === "connected" && res())));
      const t0 = performance.now();
      await a.setRemoteDescription(window.__answer);
      await Promise.all([up(a), up(b)]);
      return performance.now() - t0;
    });
    const first = await until(() => {
      for (const s of speaker.streams.values())
        for (const p of s.packets)
          if (p.at >= before && rms(s.samples.slice(p.index, p.index + p.n)) > 1000) return p.at;
      return 0;
    }, 5000, 5);
    const firstAudioMs = first ? first - before : NaN;

    const exclude = new Set([me]);
    const cpu0 = treeCpu(shell, exclude);
    await sleep(CALL_SECONDS * 1000);
    const cpu = treeCpu(shell, exclude) - cpu0;

    mode = "beeps";
    const since = performance.now();
    await sleep(10000);
    const mouthToEarMs = median(delays(beepSent, onsets(speaker, since)));
    results.orvanta = { connectedMs, firstAudioMs, mouthToEarMs, cpuPerMinute: (cpu * 60) / CALL_SECONDS };
    await page.eval(() => {
      window.__bench.a.close();
      window.__bench.b.close();
    });
  } finally {
    clearTimeout(micTimer);
    mic.close();
    speaker.close();
    await page.close();
  }
});

test("Chromium: two browsers calling each other", async () => {
  const one = await launchChromium({ toneHz: BEEP_HZ });
  const two = await launchChromium({ toneHz: BEEP_HZ });
  try {
    const a = await one.newPage();
    const b = await two.newPage();
    for (const p of [a, b]) await p.evaluate(() => window.__peer.init({}, "oscillator"));
    await a.evaluate(() => (window.__peer.gain.gain.value = 1));
    const offer = await a.evaluate(() => window.__peer.offer());
    const answer = await b.evaluate((sdp) => window.__peer.answer(sdp), offer);
    // b measures when its first audio arrives, on the shared wall clock.
    await b.evaluate(() => {
      window.__first = 0;
      const t = setInterval(() => {
        const s = window.__peer.samples();
        if (s && window.__peer.level(s) > 0.03) {
          window.__first = performance.timeOrigin + performance.now();
          clearInterval(t);
        }
      }, 2);
      return true;
    });
    const wallBefore = await a.evaluate(() => performance.timeOrigin + performance.now());
    const connectedMs = await a.evaluate(async (sdp) => {
      const t0 = performance.now();
      await window.__peer.accept(sdp);
      await window.__peer.connected();
      return performance.now() - t0;
    }, answer);
    await b.evaluate(() => window.__peer.connected());
    const first = await until(() => b.evaluate(() => window.__first), 5000, 20);
    const firstAudioMs = first ? first - wallBefore : NaN;

    const cpu0 = treeCpu(one.pid) + treeCpu(two.pid);
    await sleep(CALL_SECONDS * 1000);
    const cpu = treeCpu(one.pid) + treeCpu(two.pid) - cpu0;

    // Beeps from a, onsets detected in b; both on the wall clock.
    await b.evaluate(() => {
      window.__onsets = [];
      let quiet = 0;
      setInterval(() => {
        const s = window.__peer.samples();
        if (!s) return;
        // The newest 5 ms of the analyser's window.
        const tail = s.subarray(s.length - 240);
        const level = window.__peer.level(tail);
        if (level > 0.05 && quiet >= 20) window.__onsets.push(performance.timeOrigin + performance.now());
        quiet = level < 0.01 ? quiet + 1 : 0;
      }, 2);
      return true;
    });
    const sent = await a.evaluate(async () => {
      const p = window.__peer;
      const out = [];
      p.gain.gain.value = 0;
      await new Promise((r) => setTimeout(r, 500));
      for (let i = 0; i < 16; i++) {
        const at = p.ctx.currentTime + 0.05;
        p.gain.gain.setValueAtTime(1, at);
        p.gain.gain.setValueAtTime(0, at + 0.1);
        // The wall time of the scheduled start.
        out.push(performance.timeOrigin + performance.now() + 50);
        await new Promise((r) => setTimeout(r, 600));
      }
      return out;
    });
    const heard = await b.evaluate(() => window.__onsets);
    results.chromium = { connectedMs, firstAudioMs, mouthToEarMs: median(delays(sent, heard)), cpuPerMinute: (cpu * 60) / CALL_SECONDS };
  } finally {
    await one.close();
    await two.close();
  }
});
