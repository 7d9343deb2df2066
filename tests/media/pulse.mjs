// A private PulseAudio server for the tests: its own runtime folder and socket,
// no autospawn, no D-Bus, nothing of the machine's. Null sinks stand for the
// speakers, null sinks playing a tone for the microphones; a monitor recorder (parec)
// tells which tone a sink plays and how many of its 10 ms blocks are silent.
import { spawn, execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { RATE, toneShare, rms } from "./tone.mjs";

const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts the server with `sinks` (names) and `sources` ({ name: frequency }),
// the first of each being the default. Resolves once it answers.
// `echo` (a microphone's name) makes the default speaker play into that
// microphone: everything played is heard again, as a loudspeaker next to the
// microphone, with the sound server's own delay and no drift.
export async function startPulse({ sinks = ["speaker"], sources = { mic: 440 }, echo = null } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvanta-pulse-"));
  for (const d of ["run", "home", "state"]) fs.mkdirSync(path.join(dir, d));
  const socket = path.join(dir, "run", "native");
  const script = [
    `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    // Speakers count as sound cards, so that the server falls back to one of
    // them (never to a microphone's tone sink) when the default goes away.
    ...sinks.map((s) => `load-module module-null-sink sink_name=${s} rate=48000 channels=1 sink_properties=device.class=sound`),
    // A microphone: a null sink that a tone plays into (below), its monitor
    // remapped into a source of its own (the server's fallback choice
    // prefers such sources to monitors, as it prefers a sound card's).
    ...Object.keys(sources).flatMap((s) => [
      `load-module module-null-sink sink_name=${s}-tone rate=48000 channels=1`,
      `load-module module-remap-source source_name=${s} master=${s}-tone.monitor source_properties=device.class=sound`,
    ]),
    `set-default-sink ${echo ? `${echo}-tone` : sinks[0]}`,
    `set-default-source ${Object.keys(sources)[0]}`,
  ];
  fs.writeFileSync(path.join(dir, "default.pa"), script.join("\n") + "\n");
  const env = {
    ...process.env,
    HOME: path.join(dir, "home"),
    XDG_RUNTIME_DIR: path.join(dir, "run"),
    PULSE_RUNTIME_PATH: path.join(dir, "run"),
    PULSE_STATE_PATH: path.join(dir, "state"),
    DBUS_SESSION_BUS_ADDRESS: "",
  };
  const proc = spawn(
    "pulseaudio",
    ["-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no", "--log-target=stderr",
      "-F", path.join(dir, "default.pa")],
    { env, stdio: ["ignore", "ignore", "pipe"] },
  );
  let log = "";
  proc.stderr.on("data", (d) => (log = (log + d).slice(-20000)));
  const exited = new Promise((r) => proc.once("exit", r));
  const server = `unix:${socket}`;
  // What a client of this server needs: only this server, never an autospawned one.
  const clientEnv = { PULSE_SERVER: server, PULSE_RUNTIME_PATH: path.join(dir, "run") };
  const pactl = async (...args) =>
    (await run("pactl", args, { env: { ...process.env, ...clientEnv } })).stdout;
  const end = Date.now() + 10000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error("pulseaudio ended at start:\n" + log);
    try {
      await pactl("info");
      break;
    } catch {
      if (Date.now() > end) throw new Error("pulseaudio did not answer:\n" + log);
      await sleep(50);
    }
  }
  // The tones, each played with a short latency: a null sink then runs in
  // short blocks all the time, so its monitor delivers promptly to a stream
  // that moves onto it, as a sound card's source does.
  const feeders = new Map(Object.entries(sources).map(([s, hz]) => [s, toneFeeder(`${s}-tone`, hz, clientEnv)]));
  const recorders = [];
  return {
    server,
    env: clientEnv,
    pactl,
    get log() {
      return log;
    },
    // Removes a speaker or a microphone, as when a device is unplugged.
    async unplug(name) {
      // A microphone's tone goes with it (the server would move it elsewhere).
      await feeders.get(name)?.close();
      feeders.delete(name);
      const ids = (await pactl("list", "short", "modules"))
        .split("\n")
        .filter((l) => new RegExp(`=${name}(-tone\\.monitor)?(\\s|$)|sink_name=${name}-tone\\s`).test(l))
        .map((l) => l.split("\t")[0]);
      if (!ids.length) throw new Error(`no device ${name}`);
      for (const id of ids.reverse()) await pactl("unload-module", id);
    },
    // Records the sink's monitor (what plays on that speaker), or a source.
    monitor(sink) {
      const r = monitorRecorder(sources[sink] ? sink : `${sink}.monitor`, clientEnv);
      recorders.push(r);
      return r;
    },
    // Record streams (source outputs) and playback streams (sink inputs) of
    // the media engine (client `client`, not the web view's own process),
    // with the device each is on.
    async streams(client = "Orvanta") {
      const text = await pactl("list", "source-outputs");
      const play = await pactl("list", "sink-inputs");
      const names = async (kind) =>
        Object.fromEntries(
          (await pactl("list", "short", kind)).trim().split("\n").filter(Boolean).map((l) => {
            const f = l.split("\t");
            return [f[0], f[1]];
          }),
        );
      const sources = await names("sources");
      const sinks = await names("sinks");
      const parse = (t, table) =>
        t.split(/\n(?=\S)/)
          .filter((b) => b.includes(`application.name = "${client}"`) && !b.includes('process.binary = "WebKitWebProcess"'))
          .map((b) => ({
          device: table[(/\n\s*(?:Source|Sink): (\d+)/.exec(b) || [])[1]],
          corked: /\n\s*Corked: yes/.test(b),
        }));
      return { record: parse(text, sources), play: parse(play, sinks) };
    },
    async stop() {
      for (const r of [...recorders, ...feeders.values()]) r.close();
      proc.kill("SIGTERM");
      const t = setTimeout(() => proc.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(t);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// parec on a monitor source: 8 kHz mono samples, kept for the last 10 s.
function monitorRecorder(device, env) {
  const proc = spawn(
    "parec",
    ["-d", device, "--raw", "--format=s16le", `--rate=${RATE}`, "--channels=1", "--latency-msec=10"],
    { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "ignore"] },
  );
  let samples = new Int16Array(0);
  let rest = Buffer.alloc(0);
  let received = 0; // samples since the start
  proc.stdout.on("data", (d) => {
    const buf = rest.length ? Buffer.concat([rest, d]) : d;
    const n = buf.length >> 1;
    rest = buf.subarray(n * 2);
    received += n;
    const keep = Math.min(RATE * 10, samples.length + n);
    const next = new Int16Array(keep);
    const fromOld = keep - n;
    if (fromOld > 0) next.set(samples.subarray(samples.length - fromOld));
    for (let i = Math.max(0, n - keep); i < n; i++) next[fromOld + i] = buf.readInt16LE(i * 2);
    samples = next;
  });
  const last = (ms) => samples.slice(Math.max(0, samples.length - Math.round((RATE * ms) / 1000)));
  const rec = {
    // Whether the last `ms` carry `freq` audibly.
    hears(freq, ms = 100) {
      const s = last(ms);
      return s.length === Math.round((RATE * ms) / 1000) && rms(s) > 300 && toneShare(s, freq) > 0.5;
    },
    async waitHears(freq, timeoutMs = 10000) {
      const end = Date.now() + timeoutMs;
      while (!rec.hears(freq)) {
        if (Date.now() > end) throw new Error(`${device}: no ${freq} Hz tone within ${timeoutMs} ms`);
        await sleep(10);
      }
      return Date.now();
    },
    // The last `ms` as samples.
    last,
    // From now on for `ms`: how many 10 ms blocks were (near) silent, of how many.
    async gaps(ms) {
      const from = received;
      await sleep(ms);
      const s = samples.slice(samples.length - Math.min(samples.length, received - from));
      const block = RATE / 100;
      let silent = 0, blocks = 0;
      for (let i = 0; i + block <= s.length; i += block, blocks++) if (rms(s.subarray(i, i + block)) < 100) silent++;
      return { silent, blocks };
    },
    close: () => proc.kill("SIGTERM"),
  };
  return rec;
}

// pacat playing an endless sine tone into `sink`.
function toneFeeder(sink, hz, env) {
  const rate = 48000;
  const proc = spawn(
    "pacat",
    ["--playback", "-d", sink, "--raw", "--format=s16le", `--rate=${rate}`, "--channels=1", "--latency-msec=20"],
    { env: { ...process.env, ...env }, stdio: ["pipe", "ignore", "ignore"] },
  );
  let n = 0;
  const chunk = () => {
    const buf = Buffer.alloc(rate / 10 * 2);
    for (let i = 0; i < rate / 10; i++, n++) buf.writeInt16LE(Math.round(0.3 * 32767 * Math.sin((2 * Math.PI * hz * n) / rate)), i * 2);
    return buf;
  };
  const feed = () => {
    while (proc.stdin.write(chunk()));
  };
  proc.stdin.on("drain", feed);
  proc.stdin.on("error", () => {});
  feed();
  const exited = new Promise((r) => proc.once("exit", r));
  return {
    close() {
      proc.kill("SIGTERM");
      return exited;
    },
  };
}
