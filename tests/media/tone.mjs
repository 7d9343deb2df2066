// A UDP "speaker" for page and benchmark tests: the media engine's configured
// sink sends raw 8 kHz 16-bit samples to it (see SINK), one stream per
// connection (told apart by the sender's port), and a Goertzel detector tells
// which tone each stream carries.
import dgram from "node:dgram";

export const RATE = 8000;

export const sinkFragment = (port) =>
  `audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=${RATE},channels=1 ! udpsink host=127.0.0.1 port=${port} sync=true async=false`;
export const toneSource = (freq) => `audiotestsrc is-live=true wave=sine volume=0.3 freq=${freq}`;

// Share of the energy of `s` at `freq` (1 for a pure tone).
export function toneShare(s, freq) {
  const k = 2 * Math.cos((2 * Math.PI * freq) / RATE);
  let s1 = 0, s2 = 0, energy = 0;
  for (const x of s) {
    const s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += x * x;
  }
  return energy > 0 ? (s1 * s1 + s2 * s2 - k * s1 * s2) / ((energy * s.length) / 2) : 0;
}

export const rms = (s) => Math.sqrt(s.reduce((a, x) => a + x * x, 0) / Math.max(1, s.length));

export class UdpSpeaker {
  constructor(port) {
    this.port = port;
    this.streams = new Map(); // sender port -> { samples: Int16 values, times: arrival per packet }
    this.sock = dgram.createSocket("udp4");
    this.sock.on("message", (msg, rinfo) => {
      let s = this.streams.get(rinfo.port);
      if (!s) this.streams.set(rinfo.port, (s = { samples: [], packets: [] }));
      const n = msg.length >> 1;
      s.packets.push({ at: performance.now(), index: s.samples.length, n });
      for (let i = 0; i < n; i++) s.samples.push(msg.readInt16LE(i * 2));
      if (s.samples.length > RATE * 30) {
        const cut = s.samples.length - RATE * 10;
        s.samples.splice(0, cut);
        s.packets = s.packets.filter((p) => p.index >= cut).map((p) => ({ ...p, index: p.index - cut }));
      }
    });
  }
  listen() {
    return new Promise((resolve) => this.sock.bind(this.port, "127.0.0.1", resolve));
  }
  close() {
    this.sock.close();
  }
  // The last `ms` of every stream that is still arriving.
  recent(ms = 100) {
    const n = Math.round((RATE * ms) / 1000);
    const now = performance.now();
    const out = [];
    for (const [port, s] of this.streams) {
      const last = s.packets[s.packets.length - 1];
      if (!last || now - last.at > 300 || s.samples.length < n) continue;
      out.push({ port, samples: s.samples.slice(-n) });
    }
    return out;
  }
  // How each live stream sounds: "silent", the tone among `freqs` it carries, or "noise".
  heard(freqs, ms = 100) {
    return this.recent(ms).map(({ port, samples }) => {
      if (rms(samples) < 100) return { port, what: "silent" };
      for (const f of freqs) if (toneShare(samples, f) > 0.5) return { port, what: f };
      return { port, what: "noise" };
    });
  }
}

// Polls `fn` until it returns a truthy value or `ms` pass.
export async function until(fn, ms = 1000, step = 20) {
  const end = performance.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (performance.now() > end) return v;
    await new Promise((r) => setTimeout(r, step));
  }
}
