// Debian's Chromium as the far end of a call: headless, a fresh profile, a WAV
// tone as its microphone, driven over the DevTools protocol. Its pages come
// from a tiny HTTP server on loopback (a secure context for getUserMedia) and
// carry the helpers in PAGE_SCRIPT and signalling() as window.__peer.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import CDP from "chrome-remote-interface";

// A mono 16-bit WAV of a sine tone (Chromium loops it as its microphone).
function writeToneWav(file, freq, seconds = 10, rate = 48000, amplitude = 0.3) {
  const n = rate * seconds;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write("RIFF", 0);
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write("WAVEfmt ", 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write("data", 36);
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(32767 * amplitude * Math.sin((2 * Math.PI * freq * i) / rate)), 44 + i * 2);
  fs.writeFileSync(file, buf);
}

// Runs in a page, Chromium's or Orvanta's: the offer and answer steps of the
// one peer connection window[name].pc, as methods of window[name]. Each offer
// or answer waits for its candidates, `gatherMs` at the most.
export function signalling(name, gatherMs) {
  window[name] = Object.assign(window[name] || {}, {
    gathered() {
      return new Promise((resolve) => {
        if (this.pc.iceGatheringState === "complete") return resolve();
        const t = setTimeout(resolve, gatherMs);
        this.pc.addEventListener("icegatheringstatechange", () => {
          if (this.pc.iceGatheringState === "complete") { clearTimeout(t); resolve(); }
        });
      });
    },
    async answer(sdp) {
      await this.pc.setRemoteDescription({ type: "offer", sdp });
      await this.pc.setLocalDescription(await this.pc.createAnswer());
      await this.gathered();
      return this.pc.localDescription.sdp;
    },
    async accept(sdp) {
      await this.pc.setRemoteDescription({ type: "answer", sdp });
      return true;
    },
    connected() {
      return new Promise((resolve) => {
        const ok = () => this.pc.connectionState === "connected";
        if (ok()) return resolve(true);
        this.pc.addEventListener("connectionstatechange", () => ok() && resolve(true));
      });
    },
  });
  return true;
}

// Runs in every Chromium page: one peer connection, its remote audio
// analysed; signalling() adds the answer side.
const PAGE_SCRIPT = String.raw`
window.__peer = {
  pc: null, ctx: null, analyser: null, audio: null, sendersOnHold: false,
  async init(config, source) {
    let stream;
    if (source === "oscillator") {
      // A tone the page switches on and off itself (for timing).
      this.ctx = this.ctx || new AudioContext();
      this.osc = this.ctx.createOscillator();
      this.gain = this.ctx.createGain();
      this.gain.gain.value = 0;
      this.osc.frequency.value = 1000;
      const dest = this.ctx.createMediaStreamDestination();
      this.osc.connect(this.gain).connect(dest);
      this.osc.start();
      stream = dest.stream;
    } else {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
    }
    this.pc = new RTCPeerConnection(config || {});
    this.pc.addTrack(stream.getAudioTracks()[0], stream);
    this.pc.ontrack = (e) => this.listen(e.streams[0] || new MediaStream([e.track]));
    return true;
  },
  listen(stream) {
    // Remote WebRTC audio reaches Web Audio only while an element plays it too.
    this.audio = new Audio();
    this.audio.muted = true;
    this.audio.srcObject = stream;
    this.audio.play().catch(() => {});
    this.ctx = this.ctx || new AudioContext();
    this.ctx.resume();
    this.analyser = this.ctx.createAnalyser();
    this.analyser.fftSize = 4096;
    this.ctx.createMediaStreamSource(stream).connect(this.analyser);
  },
  async offer(codecs) {
    if (codecs) {
      const all = RTCRtpReceiver.getCapabilities("audio").codecs;
      const keep = all.filter((c) => codecs.includes(c.mimeType.toLowerCase()));
      this.pc.getTransceivers()[0].setCodecPreferences(keep);
    }
    await this.pc.setLocalDescription(await this.pc.createOffer());
    await this.gathered();
    return this.pc.localDescription.sdp;
  },
  samples() {
    if (!this.analyser) return null;
    const s = new Float32Array(this.analyser.fftSize);
    this.analyser.getFloatTimeDomainData(s);
    return s;
  },
  share(freq, s) {
    const rate = this.ctx.sampleRate;
    const k = 2 * Math.cos((2 * Math.PI * freq) / rate);
    let s1 = 0, s2 = 0, e = 0;
    for (const x of s) { const s0 = x + k * s1 - s2; s2 = s1; s1 = s0; e += x * x; }
    return e > 0 ? (s1 * s1 + s2 * s2 - k * s1 * s2) / ((e * s.length) / 2) : 0;
  },
  level(s) {
    let e = 0;
    for (const x of s) e += x * x;
    return Math.sqrt(e / s.length);
  },
  // What the far end sounds like now: silent, or the share of each frequency.
  hears(freqs) {
    const s = this.samples();
    if (!s) return { level: 0 };
    const out = { level: this.level(s) };
    for (const f of freqs) out[f] = this.share(f, s);
    return out;
  },
};
`;

// `files` maps further paths of the loopback origin to { type, file } (a
// script the far end imports, say); `args` are further Chromium switches.
export async function launchChromium({ toneHz = 660, files = {}, args = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvanta-chromium-"));
  const wav = path.join(dir, "tone.wav");
  writeToneWav(wav, toneHz);
  fs.mkdirSync(path.join(dir, "profile", "Default"), { recursive: true });
  fs.writeFileSync(
    path.join(dir, "profile", "Default", "Preferences"),
    JSON.stringify({ webrtc: { ip_handling_policy: "default_public_and_private_interfaces" } }),
  );
  const server = http.createServer((req, res) => {
    const f = files[req.url.split("?")[0]];
    if (f) {
      res.writeHead(200, { "content-type": f.type, "cache-control": "no-store" });
      res.end(fs.readFileSync(f.file));
      return;
    }
    res.writeHead(200, { "content-type": "text/html" });
    res.end("<!doctype html><title>far end</title>");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const origin = `http://127.0.0.1:${server.address().port}/`;

  const proc = spawn(
    "/usr/bin/chromium",
    [
      "--headless=new",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--no-default-browser-check",
      "--use-fake-ui-for-media-stream",
      "--use-fake-device-for-media-stream",
      `--use-file-for-fake-audio-capture=${wav}`,
      "--allow-loopback-in-peer-connection",
      "--disable-features=WebRtcHideLocalIpsWithMdns",
      "--autoplay-policy=no-user-gesture-required",
      `--user-data-dir=${path.join(dir, "profile")}`,
      ...args,
      "--remote-debugging-port=0",
      "about:blank",
    ],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr = (stderr + d).slice(-4000)));
  const portFile = path.join(dir, "profile", "DevToolsActivePort");
  const end = Date.now() + 20000;
  while (!fs.existsSync(portFile) || !fs.readFileSync(portFile, "utf8").includes("\n")) {
    if (Date.now() > end || proc.exitCode !== null) throw new Error("Chromium did not start: " + stderr);
    await new Promise((r) => setTimeout(r, 50));
  }
  const port = Number(fs.readFileSync(portFile, "utf8").split("\n")[0]);

  const clients = [];
  const browser = {
    pid: proc.pid,
    // A new tab on the loopback page, with window.__peer.
    async newPage() {
      const target = await CDP.New({ port, url: "about:blank" });
      const client = await CDP({ port, target });
      clients.push(client);
      await client.Page.enable();
      await client.Runtime.enable();
      // Listening before navigating: the small page may load before navigate answers.
      const loaded = client.Page.loadEventFired();
      await client.Page.navigate({ url: origin });
      await loaded;
      const evaluate = async (fn, ...args) => {
        const expression = `(${fn})(...${JSON.stringify(args)})`;
        const r = await client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true });
        if (r.exceptionDetails) throw new Error("in Chromium: " + (r.exceptionDetails.exception?.description || r.exceptionDetails.text));
        return r.result.value;
      };
      await evaluate(`() => { ${PAGE_SCRIPT}; return true; }`);
      await evaluate(signalling, "__peer", 3000);
      return { evaluate, client };
    },
    async close() {
      const exited = new Promise((r) => (proc.exitCode !== null || proc.signalCode !== null ? r() : proc.once("exit", r)));
      // A far end that hangs is killed rather than waited for.
      const kill = setTimeout(() => proc.kill("SIGKILL"), 5000);
      for (const c of clients) await Promise.race([c.close().catch(() => {}), exited]);
      proc.kill("SIGTERM");
      await exited;
      clearTimeout(kill);
      server.close();
      // Chromium's helper processes may still be writing into the profile
      // after the browser has exited; a temporary folder left behind is no
      // fault of the far end under test.
      try {
        fs.rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
      } catch {}
    },
  };
  return browser;
}
