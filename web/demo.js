// The built-in workspace "demo": every request is answered inside the page and
// calls are simulated, so the whole app can be tried without an account, a
// phone system or a network. The data lives in the page and starts afresh at
// each page load.

export const DEMO_WORKSPACE = "demo";

const PASSWORD = "plum";
const TOKEN = "demo-token";
const LOAD_TIME = Date.now();

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const minutesBefore = (min, from = LOAD_TIME) => new Date(from - min * 60000).toISOString();

// True for the workspace "demo"; outside the shell a `demo` query parameter
// makes every workspace the demo.
export function isDemo(workspace) {
  if (workspace === DEMO_WORKSPACE) return true;
  if (globalThis.__ORVANTA__) return false;
  try {
    return new URLSearchParams(globalThis.location?.search ?? "").has("demo");
  } catch (_) {
    return false;
  }
}

// ---- Sample data -------------------------------------------------------

const ME = { name: "Neema Achieng", email: "neema@mvule-bay.example", ext: "1001" };
const ORG_NAME = "Mvule Bay Traders";

const SESSION = {
  accessToken: TOKEN,
  refreshToken: TOKEN,
  name: ME.name,
  userEmail: ME.email,
  role: "ORG_ADMIN",
  agentId: "demo-agent",
  agentCode: "A101",
  pbxExtension: ME.ext,
  orgId: "demo-org",
  orgName: ORG_NAME,
  workspace: DEMO_WORKSPACE,
};

// [kind, other number, other name, duration s, minutes before load]
const CALL_ROWS = [
  ["in", "0722 418 305", "Baraka Otieno", 312, 6],
  ["out", "1004", "Support queue", 45, 38],
  ["missed", "0733 902 114", null, 0, 71],
  ["out", "0711 560 284", "Wanjiru Kamau", 128, 160],
  ["in", "0720 335 907", "Jacaranda Print House", 905, 1500],
  ["in", "0745 118 620", null, 64, 1620],
  ["missed", "0716 274 093", "Halima Said", 0, 2950],
  ["out", "1002", "Peter Mwangi · Sales", 210, 3100],
];

const CALLS = CALL_ROWS.map(([kind, number, name, duration, minutes], i) => {
  const me = { number: ME.ext, name: ME.name };
  const other = { number, name };
  const [from, to] = kind === "out" ? [me, other] : [other, me];
  return {
    id: "c" + i,
    callerNumber: from.number,
    callerName: from.name,
    receiverNumber: to.number,
    receiverName: to.name,
    startTime: minutesBefore(minutes),
    duration,
    status: kind === "missed" ? "MISSED" : "ANSWERED",
    recordingUrl: kind === "missed" ? null : `demo-${i}.wav`,
  };
});

const CONTACTS = [
  ["Halima Said", CALL_ROWS[6][1], "Pwani Spice Co.", true],
  ["Baraka Otieno", CALL_ROWS[0][1], "Rift Valley Couriers", true],
  ["Wanjiru Kamau", CALL_ROWS[3][1], "Tana Agro Supplies", false],
  ["Jacaranda Print House", CALL_ROWS[4][1], "Jacaranda Print House", false],
  ["Imani Njoroge", "0724 661 530", "Acacia Ridge Hotel", false],
  ["Peter Mwangi", "1002", ORG_NAME, false],
  ["Support queue", "1004", ORG_NAME, false],
].map(([name, phoneNumber, company, favorite], i) => ({
  id: "p" + i, name, phoneNumber, company, favorite,
}));

const RIGHTS = Object.fromEntries([
  "VIEW_WALLBOARD", "CHANGE_AGENT_STATUS", "REDIRECT_CALL", "TRANSFER_CALL",
  "MONITOR_LISTEN", "MONITOR_WHISPER", "MONITOR_BARGE", "PARK_CALL",
  "TOGGLE_OWN_RECORDING",
].map((r) => [r, true]));

const presence = { extension: ME.ext, state: "AVAILABLE" };

const agents = [
  ["demo-agent", ME.name, "1001", "AVAILABLE"],
  ["a2", "Peter Mwangi", "1002", "ON_CALL"],
  ["a3", "Akinyi Odhiambo", "1003", "PAUSED"],
  ["a6", "Musa Kiprop", "1006", "AVAILABLE"],
  ["a7", "Zawadi Mutua", "1007", "RINGING"],
  ["a4", "Daniel Kariuki", "1005", "OFFLINE"],
].map(([id, name, extension, state]) => ({
  id, name, extension, sipId: extension, state, archived: false, deactivated: false,
}));

// Call 0's number in international form.
const liveCall = {
  channelId: "ch1",
  agentName: "Peter Mwangi",
  extension: "1002",
  sipId: "1002",
  otherParty: "+254" + CALL_ROWS[0][1].replace(/\s/g, "").slice(-9),
  state: "CONNECTED",
  since: null,
  monitorSessionId: null,
  monitorMode: null,
  monitoredBy: null,
};

const PAUSED = [{
  agentId: "a3", extension: "1003", reasonLabel: "Lunch", autoPaused: false,
  startedAt: minutesBefore(20),
}];

let policy = {
  version: 1,
  configuration: {
    timezone: "Africa/Nairobi",
    scheduleEnabled: true,
    closedDestination: { type: "VOICEMAIL", value: "1001" },
    businessHours: [],
    breakHours: [],
    holidays: [],
    inboundAllowOnly: false,
    outboundAllowOnly: false,
    numberRules: [{ direction: "INBOUND", action: "BLOCK", pattern: "+254700000001" }],
    recording: "DEFAULT",
  },
};

// ---- Request handler ---------------------------------------------------

const ok = (value) => ({ status: 200, body: JSON.stringify(value) });
const NOT_FOUND = { status: 404, body: "{}" };

// The request body as an object; anything else reads as an empty object.
function bodyObject(json) {
  if (typeof json !== "string" || json === "") return {};
  try {
    const v = JSON.parse(json);
    return v && typeof v === "object" && !Array.isArray(v) ? v : {};
  } catch (_) {
    return {};
  }
}

function formValue(form, name) {
  if (!form) return undefined;
  return form instanceof Map ? form.get(name) : Object.prototype.hasOwnProperty.call(form, name)
    ? form[name] : undefined;
}

function decode(segment) {
  try {
    return decodeURIComponent(segment);
  } catch (_) {
    return null;
  }
}

// Answers one request as the service would, with a reply record
// { status, body } whose body is JSON text.
export async function demoFetch(method, path, form, json) {
  await sleep(150);
  const route = String(path ?? "").split("?")[0];

  if (route === "/login") {
    if (formValue(form, "password") === PASSWORD) return ok(SESSION);
    return {
      status: 401,
      body: JSON.stringify({
        error_message: `In the demo workspace the password is "${PASSWORD}".`,
      }),
    };
  }
  if (route === "/api/auth/refresh") return ok({ accessToken: TOKEN });
  if (route.endsWith("/sip-config")) return ok({ pbxType: "DEMO", extension: ME.ext });
  if (route.startsWith("/api/calls/in-org/")) return ok({ content: CALLS });

  const admin = demoAdmin(method, route, json);
  if (admin) return admin;

  if (route === "/api/contacts/all") return ok(CONTACTS);
  if (route.endsWith("/presence/mine")) {
    if (method === "PUT") {
      for (const [k, v] of Object.entries(bodyObject(json))) {
        if (k !== "__proto__") presence[k] = v;
      }
    }
    return ok(presence);
  }
  return NOT_FOUND;
}

// The admin part of the handler; null when no admin route matches.
function demoAdmin(method, route, json) {
  const body = bodyObject(json);

  if (route.endsWith("/agent-state/permissions")) {
    return ok([{ role: "ORG_ADMIN", version: 1, rights: RIGHTS }]);
  }
  if (route.endsWith("/live/calls")) {
    // The first look fixes when the call started, three minutes before it.
    if (liveCall.since === null) liveCall.since = minutesBefore(3, Date.now());
    return ok({ known: true, calls: [liveCall] });
  }
  const archive = /^\/api\/agents\/([^/]+)\/(archive|unarchive)$/.exec(route);
  if (archive && method === "PATCH") {
    const id = decode(archive[1]);
    const agent = agents.find((a) => a.id === id);
    if (!agent) return NOT_FOUND;
    if (archive[2] === "archive") {
      agent.archived = true;
      agent.state = "OFFLINE";
    } else {
      agent.archived = false;
    }
    return ok(agent);
  }
  if (route.endsWith("/live/agents")) return ok({ agents });
  if (route.endsWith("/agent-state/paused")) return ok(PAUSED);
  if (route.endsWith("/monitoring/start")) {
    liveCall.monitorSessionId = "m1";
    liveCall.monitorMode = body.mode ?? null;
    liveCall.monitoredBy = ME.ext;
    ringMonitor(body.mode);
    return ok({});
  }
  if (/\/monitoring\/[^/]+\/mode$/.test(route)) {
    liveCall.monitorMode = body.mode ?? null;
    return ok({});
  }
  if (/\/monitoring\/[^/]+$/.test(route) && method === "DELETE") {
    endMonitorCall();
    liveCall.monitorSessionId = null;
    liveCall.monitorMode = null;
    liveCall.monitoredBy = null;
    return ok({});
  }
  if (route.endsWith("/pbx/policy")) {
    if (method !== "PUT") return ok(policy);
    if (body.version !== policy.version) return { status: 409, body: "{}" };
    policy = { version: policy.version + 1, configuration: body.configuration };
    return ok(policy);
  }
  if (route.startsWith("/api/airtime/balance/")) return ok({ balance: 2467.83 });
  return null;
}

// ---- The monitoring call ----------------------------------------------

const MONITOR_RING_AFTER_MS = 800;
const MONITOR_LABEL = { LISTEN: "Listen", WHISPER: "Whisper", BARGE: "Join" };
let monitorPhone = null; // the demo phone the monitoring call rang, while it lasts

// As the phone system calls the admin's own extension to start monitoring,
// the demo rings the signed-in demo phone (when it has no call) a moment
// after the request; answering it starts the simulated monitoring call.
function ringMonitor(mode) {
  setTimeout(() => {
    const phone = globalThis.__phone;
    if (!(phone instanceof DemoPhone) || phone.session || liveCall.monitorSessionId === null) return;
    const label = Object.prototype.hasOwnProperty.call(MONITOR_LABEL, mode) ? MONITOR_LABEL[mode] : "Listen";
    phone.ring(liveCall.extension, `${label}: ${liveCall.agentName}`);
    monitorPhone = phone;
    phone.addEventListener("ended", () => { if (monitorPhone === phone) monitorPhone = null; }, { once: true });
  }, MONITOR_RING_AFTER_MS);
}

// Stopping the monitoring ends its call on the demo phone.
function endMonitorCall() {
  const phone = monitorPhone;
  monitorPhone = null;
  if (phone && phone.session && phone.session.number === liveCall.extension) phone.hangup();
}

// ---- Recording ---------------------------------------------------------

const RATE = 8000;
const SAMPLES = 4 * RATE;

// Four seconds of two soft tones alternating every half second (440 Hz
// first), as a mono 16-bit PCM WAV file.
export async function demoRecording() {
  await sleep(300);
  const dataSize = SAMPLES * 2;
  const buf = new ArrayBuffer(44 + dataSize);
  const v = new DataView(buf);
  const ascii = (offset, s) => {
    for (let i = 0; i < s.length; i++) v.setUint8(offset + i, s.charCodeAt(i));
  };
  ascii(0, "RIFF");
  v.setUint32(4, 36 + dataSize, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, RATE, true);
  v.setUint32(28, RATE * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  ascii(36, "data");
  v.setUint32(40, dataSize, true);
  for (let i = 0; i < SAMPLES; i++) {
    const tone = i % RATE < RATE / 2 ? 440 : 554;
    v.setInt16(44 + 2 * i, Math.trunc(Math.sin((2 * Math.PI * tone * i) / RATE) * 6000), true);
  }
  return buf;
}

// ---- Phone -------------------------------------------------------------

const ESTABLISH_AFTER_MS = 1500;
const REGISTER_AFTER_MS = 300;

// A phone with the softphone's events and operations that rings nobody.
// Listeners may subscribe with addEventListener (the detail is on the event)
// or with on() (which hands over the detail itself).
export class DemoPhone extends EventTarget {
  constructor() {
    super();
    this.session = null;
    this.incoming = false;
    this.muted = false;
    this.held = false;
    this.pending = null;
  }

  get state() {
    return "registered";
  }

  on(name, fn) {
    const listener = (e) => fn(e.detail);
    this.addEventListener(name, listener);
    return () => this.removeEventListener(name, listener);
  }

  emit(name, detail) {
    this.dispatchEvent(new CustomEvent(name, { detail }));
  }

  async start() {
    await sleep(REGISTER_AFTER_MS);
    this.emit("state", "registered");
  }

  async stop() {
    this.hangup();
    this.emit("state", "off");
  }

  nudge() {}

  scheduleReconnect() {}

  async call(number) {
    clearTimeout(this.pending);
    this.session = { number };
    this.incoming = false;
    this.emit("outgoing", { number });
    this.pending = setTimeout(() => {
      this.pending = null;
      this.emit("established");
    }, ESTABLISH_AFTER_MS);
  }

  // Simulates an incoming call, by default from the first sample caller.
  ring(number, name) {
    if (number === undefined) {
      number = CALL_ROWS[0][1];
      name = CALL_ROWS[0][2];
    }
    this.session = { number };
    this.incoming = true;
    this.emit("incoming", { number, name: name ?? "" });
  }

  async answer() {
    this.emit("established");
  }

  hangup() {
    clearTimeout(this.pending);
    this.pending = null;
    if (this.session) {
      this.session = null;
      this.emit("ended");
    }
  }

  setMuted(flag) {
    this.muted = !!flag;
  }

  async setHeld(flag) {
    this.held = !!flag;
  }

  dtmf() {}
}
