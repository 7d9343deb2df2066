// The page controller: start-up, sign-in and sign-out, the guard around every
// backend call, the home tabs and keypads. The call screen with its ring tone,
// and the recents, contacts, status and extensions lists are each made by a
// factory below (createCallScreen, createRecents, createContacts,
// createExtensions, createStatus), as the admin panel is by createAdmin.
//
// Reading order: helpers shared with the admin panel, the keyboard, start-up
// and wiring (wire, main), sign-in and sign-out (enter, signOut), the phone
// (startPhone, dial), tabs, then one section per factory.
import {
  Api, ApiError, vault, PRESENCE, SESSION_EXPIRED, SERVICE_DOMAIN, AGENT_STATES, isMissed, normalizeWorkspace,
} from "./api.js";
import { Phone } from "./phone.js";
import { createAdmin } from "./admin.js";
import { DemoPhone, isDemo, DEMO_WORKSPACE } from "./demo.js";

export { SERVICE_DOMAIN };
export const TOAST_MS = 3500;
export const CALL_TICK_MS = 1000;
export const RING_EVERY_MS = 3000;
export const RECENTS_AFTER_CALL_MS = 1500;
export const EXT_EVERY_MS = 5000;
export const FOCUS_WAIT_MS = 300;

// One ring burst: [frequency Hz, on at s, off at s, gain while on].
export const RING_BURST = [
  [440, 0, 0.4, 0.08],
  [480, 0, 0.4, 0.08],
  [440, 0.45, 0.85, 0.08],
  [480, 0.45, 0.85, 0.08],
];

export const KEYS = [
  ["1", ""], ["2", "ABC"], ["3", "DEF"],
  ["4", "GHI"], ["5", "JKL"], ["6", "MNO"],
  ["7", "PQRS"], ["8", "TUV"], ["9", "WXYZ"],
  ["*", ""], ["0", "+"], ["#", ""],
];

export const AUDIO_TYPES = {
  wav: "audio/wav",
  mp3: "audio/mpeg",
  ogg: "audio/ogg",
  m4a: "audio/mp4",
  gsm: "audio/x-gsm",
};

const NOT_DIALABLE = /[^0-9+*#]/g;
const WIDE = "(min-width: 760px)";
const SVG_NS = "http://www.w3.org/2000/svg";

// The controller's clock: the time and the timers of the page's screens.
// Tests replace its members to move time by hand instead of waiting.
export const clock = {
  now: () => new Date(),
  set: (fn, ms) => setTimeout(fn, ms),
  every: (fn, ms) => setInterval(fn, ms),
  clear: (handle) => { clearTimeout(handle); clearInterval(handle); },
};

// ---- Module state ----

let api = null;            // the signed-in backend client
let phone = null;          // the current phone (Phone or DemoPhone)
let toastTimer = null;
let signingIn = false;
let askDone = null;        // settles the question on screen
const sheetOpeners = new Map(); // open sheet -> the element focused before it opened

// The parts made once by wire().
let admin = null;
let callScreen = null;
let recents = null;
let contacts = null;
let extensions = null;
let status = null;

// Work begun for a backend client goes on only while that client is the
// signed-in one: a sign-out or a newer sign-in drops what it started.
const current = (client) => Boolean(client) && api === client;

const bridge = () => window.__ORVANTA__;
const own = (obj, key) => key != null && Object.prototype.hasOwnProperty.call(obj, key);
const str = (v) => (v === null || v === undefined ? "" : String(v));
const present = (v) => v !== null && v !== undefined && v !== "";
const collator = new Intl.Collator();
const byName = (a, b) => collator.compare(str(a), str(b));

// ---- Helpers shared with the other screens and the admin panel ----

export const $ = (id) => document.getElementById(id);

export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined) continue;
    if (key === "class") node.className = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, String(value));
  }
  const add = (child) => {
    if (child === null || child === undefined || child === false) return;
    if (Array.isArray(child)) child.forEach(add);
    else if (child instanceof Node) node.append(child);
    else node.append(document.createTextNode(String(child)));
  };
  children.forEach(add);
  return node;
}

function svg(size, body, attrs = {}) {
  const s = document.createElementNS(SVG_NS, "svg");
  s.setAttribute("viewBox", "0 0 24 24");
  s.setAttribute("width", String(size));
  s.setAttribute("height", String(size));
  s.setAttribute("fill", "currentColor");
  s.setAttribute("aria-hidden", "true");
  for (const [k, v] of Object.entries(attrs)) s.setAttribute(k, v);
  for (const [tag, a] of body) {
    const part = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(a)) part.setAttribute(k, v);
    s.append(part);
  }
  return s;
}

const personIcon = (size) => svg(size, [
  ["circle", { cx: "12", cy: "8", r: "4" }],
  ["path", { d: "M4 20c0-3.6 3.6-6 8-6s8 2.4 8 6z" }],
]);

const playIcon = () => svg(18, [["path", { d: "M8 5.5v13L19 12z" }]]);

export function toast(message, ms = TOAST_MS) {
  const t = $("toast");
  t.textContent = str(message);
  t.hidden = false;
  clock.clear(toastTimer);
  toastTimer = clock.set(() => {
    t.hidden = true;
    toastTimer = null;
  }, ms);
}

function hideToast() {
  clock.clear(toastTimer);
  toastTimer = null;
  $("toast").hidden = true;
}

// Up to two initials from the letters of a name; the person icon when it has none.
export function initials(name) {
  const words = str(name).normalize("NFC").replace(/[^\p{L}\s]/gu, " ").trim().split(/\s+/).filter(Boolean);
  if (!words.length) return personIcon(20);
  return words.slice(0, 2).map((w) => [...w][0]).join("").toUpperCase();
}

// A call's time: the clock time today, else the day and month.
export function when(iso) {
  if (!iso) return "";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  const now = clock.now();
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() &&
    d.getDate() === now.getDate();
  return today
    ? d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })
    : d.toLocaleDateString([], { day: "numeric", month: "short" });
}

export function dur(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

// A yes/no question in the confirm sheet. Escape answers false, like Cancel.
export function ask(title, body, okLabel) {
  const sheet = $("confirm");
  if (askDone) askDone(false);
  $("confirm-title").textContent = str(title);
  $("confirm-body").textContent = str(body);
  $("confirm-ok").textContent = str(okLabel);
  return new Promise((resolve) => {
    const done = (answer) => {
      if (askDone !== done) return;
      askDone = null;
      resolve(answer);
    };
    askDone = done;
    $("confirm-ok").onclick = () => { done(true); sheet.close(); };
    $("confirm-cancel").onclick = () => { done(false); sheet.close(); };
    openSheet(sheet);
  });
}

// Runs a backend operation; an expired sign-in (401) signs the user out and
// gives nothing, every other failure passes through.
export async function guarded(operation) {
  const client = api;
  try {
    return await operation();
  } catch (e) {
    if (e instanceof ApiError && e.status === 401) {
      // Only the current session's own refusal signs out: a client dropped
      // by an earlier sign-out (or replaced by a newer sign-in) says nothing
      // about the session on screen now.
      if (!current(client)) return undefined;
      await signOut(true);
      return undefined;
    }
    throw e;
  }
}

export function buildKeypad(container, onKey) {
  container.replaceChildren(...KEYS.map(([key, letters]) =>
    el("button", { type: "button", "aria-label": key, onclick: () => onKey(key) },
      key, letters ? el("small", {}, letters) : null)));
}

// ---- Keyboard ----

// Opens a sheet and remembers what had the focus, so closing it (by a
// button or Escape) gives the focus back there.
function openSheet(sheet) {
  if (sheet.open) return;
  const from = document.activeElement;
  sheetOpeners.set(sheet, from && from !== document.body ? from : null);
  sheet.showModal();
}

function returnFocus(sheet) {
  const from = sheetOpeners.get(sheet);
  sheetOpeners.delete(sheet);
  if (sheet.open) return;
  // Something else took the focus meanwhile (an incoming call's Answer): keep it.
  const now = document.activeElement;
  if (now && now !== document.body && !sheet.contains(now)) return;
  if (from && from.isConnected && from.getClientRects().length) from.focus();
}

// Enter and Space act on a focused list row as a click does; during an
// established call the digit keys, * and # send tones as the in-call keypad does.
function onKeyDown(e) {
  if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
  const t = e.target;
  if ((e.key === "Enter" || e.key === " ") && t instanceof HTMLLIElement && t.tabIndex >= 0) {
    e.preventDefault();
    t.click();
    return;
  }
  if (/^[0-9*#]$/.test(e.key) && !$("call").hidden && !$("call-controls").hidden && phone &&
      !(t instanceof HTMLInputElement) && !document.querySelector("dialog[open]")) {
    e.preventDefault();
    phone.dtmf(e.key);
  }
}

// ---- Start-up and wiring ----

function wire() {
  $("ws-domain").textContent = "." + SERVICE_DOMAIN;
  $("login-form").addEventListener("submit", onLogin);

  admin = createAdmin({ $, el, toast, guarded, ask, dur, getApi: () => api || undefined });

  for (const b of document.querySelectorAll(".tabbar button")) {
    b.addEventListener("click", () => showTab(b.dataset.tab));
  }

  const input = $("dial-input");
  buildKeypad($("keypad"), (key) => { input.value += key; });
  $("dial-back").addEventListener("click", () => { input.value = input.value.slice(0, -1); });
  $("dial-call").addEventListener("click", () => dial(input.value));
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") { e.preventDefault(); dial(input.value); }
  });
  input.addEventListener("input", () => {
    const clean = input.value.replace(NOT_DIALABLE, "");
    if (clean !== input.value) input.value = clean;
  });

  callScreen = createCallScreen({ getPhone: () => phone, nameFor: (number) => contacts.nameFor(number) });
  contacts = createContacts();
  status = createStatus();
  extensions = createExtensions();
  recents = createRecents();
  $("confirm").addEventListener("close", () => { if (!$("confirm").open && askDone) askDone(false); });
  $("sign-out").addEventListener("click", () => signOut(false));

  for (const b of document.querySelectorAll("[data-close]")) {
    b.addEventListener("click", () => {
      const sheet = b.closest("dialog");
      if (sheet && sheet.open) sheet.close();
    });
  }
  for (const sheet of document.querySelectorAll("dialog")) {
    sheet.addEventListener("close", () => returnFocus(sheet));
  }
  document.addEventListener("keydown", onKeyDown);

  const wide = window.matchMedia(WIDE);
  wide.addEventListener("change", wideRule);
  wideRule();

  window.addEventListener("online", () => { if (phone) phone.nudge(); });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState !== "visible") return;
    if (phone && typeof phone.resume === "function") phone.resume();
    loadRecents();
  });
}

async function main() {
  wire();

  if (!bridge() && new URLSearchParams(location.search).has("demo")) $("ws").value = DEMO_WORKSPACE;

  try {
    const version = bridge() ? await bridge().app.getVersion() : "";
    if (version) $("app-version").textContent = String(version);
  } catch (_) { /* no version shown */ }

  try {
    const speaker = bridge() ? await bridge().invoke("speaker", { on: false }) : false;
    $("btn-speaker").hidden = speaker !== true;
  } catch (_) { /* the button stays hidden */ }

  const stored = await vault.load();
  if (stored && present(stored.accessToken) && present(stored.agentId)) enter(stored);
  else showLogin();

  await probeCallIntegration();
}

// The mobile call integration is not part of the desktop build: its probe is
// refused and every call is driven by the page.
async function probeCallIntegration() {
  if (!bridge()) return;
  try { await bridge().invoke("call_integration"); } catch (_) { /* absent */ }
}

// Push registration belongs to the mobile call integration; nothing to do here.
function registerPush() {}

// ---- Sign-in and sign-out ----

function showLogin() {
  $("home").hidden = true;
  $("login").hidden = false;
  // The keyboard starts at the first field still to fill in.
  const first = ["ws", "email", "password"].map($).find((f) => !f.value) || $("login-btn");
  if (!$("login").contains(document.activeElement)) first.focus();
}

function loginError(text) {
  const line = $("login-error");
  line.textContent = text;
  line.hidden = false;
}

async function onLogin(e) {
  e.preventDefault();
  $("login-error").hidden = true;
  if (signingIn) return;
  const workspace = normalizeWorkspace($("ws").value);
  const email = $("email").value.trim();
  const password = $("password").value;
  if (!workspace) return loginError("Enter your workspace, the first part of your Orvanta web address.");
  if (!email || !password) return loginError("Enter your email and password.");

  const button = $("login-btn");
  signingIn = true;
  button.disabled = true;
  button.textContent = "Signing in…";
  try {
    const record = await Api.login(workspace, email, password);
    if (!present(record.agentId) || !present(record.pbxExtension)) {
      loginError("This account has no phone extension. Ask your admin to set you up as an agent.");
      return;
    }
    $("password").value = "";
    await vault.save(record);
    enter(record);
  } catch (err) {
    loginError(err instanceof ApiError ? err.message : "Sign-in failed. Please try again.");
  } finally {
    signingIn = false;
    button.disabled = false;
    button.textContent = "Sign in";
  }
}

function enter(record) {
  // A renewal that finishes after this client was dropped is not stored again.
  const client = new Api(record, (renewed) => { if (current(client)) vault.save(renewed); });
  api = client;

  const name = present(record.name) ? record.name : str(record.userEmail);
  $("me-name").textContent = name;
  $("acc-name").textContent = name;
  $("me-ext").textContent = present(record.pbxExtension) ? "Ext. " + record.pbxExtension : "";
  $("acc-detail").textContent = [record.userEmail, record.orgName].filter(present).join(" · ");
  $("acc-phone").textContent = "Extension " + str(record.pbxExtension) + " · " +
    str(record.workspace) + "." + SERVICE_DOMAIN;
  $("login").hidden = true;
  $("home").hidden = false;

  startPhone(record);
  registerPush();
  loadRecents();
  loadContacts();
  loadPresence();
  Promise.resolve().then(() => admin.detect()).catch(() => {});
}

// Safe to run several times in a row: later runs change nothing but the message.
export async function signOut(expired) {
  const old = phone;
  if (api && typeof api.dispose === "function") api.dispose();
  phone = null;
  api = null;
  window.__phone = null;
  if (old) {
    try { Promise.resolve(old.stop()).catch(() => {}); } catch (_) { /* ignored */ }
  }
  if (!$("call").hidden) callScreen.close();
  try { admin.reset(); } catch (_) { /* ignored */ }
  showTab("recents");
  await vault.clear();
  // Every sheet closes (a question on screen answers false), so nothing of
  // the last user stays modal over the sign-in screen.
  for (const sheet of document.querySelectorAll("dialog")) if (sheet.open) sheet.close();
  extensions.stop();
  clearLists();
  hideToast();
  showLogin();
  if (expired) loginError(SESSION_EXPIRED);
}

// The next user starts from empty lists and the default status.
function clearLists() {
  contacts.clear();
  $("recents").replaceChildren();
  for (const id of ["dial-input", "adm-block-input"]) $(id).value = "";
  extensions.clear();
  status.clear();
  $("conn-banner").hidden = true;
}

// ---- Phone ----

function setBanner(state, text) {
  const banner = $("conn-banner");
  if (state === "registered") {
    banner.hidden = true;
    return;
  }
  banner.className = state === "error" ? "banner bad" : "banner";
  banner.textContent = text || "Connecting to the phone system…";
  banner.hidden = false;
}

// Phones are event sources; an EventTarget hands the detail in a CustomEvent.
function listen(source, name, handler) {
  if (typeof source.addEventListener === "function") {
    source.addEventListener(name, (e) =>
      handler(e !== null && typeof e === "object" && "detail" in e ? e.detail : e));
  } else if (typeof source.on === "function") {
    source.on(name, handler);
  }
}

async function startPhone(record) {
  const p = isDemo(record.workspace) ? new DemoPhone() : new Phone();
  phone = p;
  window.__phone = p;
  listen(p, "state", (state) => { if (phone === p) setBanner(state); });
  listen(p, "incoming", (caller) => { if (phone === p) callScreen.incoming(caller); });
  listen(p, "outgoing", (callee) => { if (phone === p) callScreen.open(callee, "Calling…", false); });
  listen(p, "established", () => { if (phone === p) callScreen.established(); });
  listen(p, "ended", () => { if (phone === p || phone === null) callScreen.close(); });
  setBanner("connecting");

  const client = api;
  try {
    const cfg = await guarded(() => client.sipConfig());
    if (phone !== p || !current(client)) return; // signed out meanwhile
    await p.start(cfg);
  } catch (e) {
    if (phone !== p) return;
    setBanner("error", (e && e.message) || "Could not connect to the phone system.");
    if (p.cfg) p.scheduleReconnect();
  }
}

export async function dial(number) {
  const clean = str(number).replace(NOT_DIALABLE, "");
  if (!clean || !phone) return;
  const p = phone;
  try {
    await p.call(clean);
  } catch (e) {
    toast((e && e.message) || "Could not place the call.");
    // A call on screen keeps it when this dial is refused: one that was
    // there before, or one that rang in while the microphone was checked.
    if (!p.session) callScreen.close();
  }
}

// ---- Tabs ----

export function showTab(tab) {
  for (const b of document.querySelectorAll(".tabbar button")) {
    b.classList.toggle("active", b.dataset.tab === tab);
    if (b.dataset.tab === tab) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  }
  for (const name of ["recents", "dialer", "contacts", "admin"]) {
    $("tab-" + name).hidden = name !== tab;
  }
  if (tab === "recents") loadRecents();
  if (tab === "dialer") $("dial-input").focus();
  try {
    if (tab === "admin") admin.open();
    else admin.close();
  } catch (_) { /* the panel reports its own failures */ }
}

// In the wide layout the keypad is always on the left, so one of the other
// sections must be shown on the right.
function wideRule() {
  if (!window.matchMedia(WIDE).matches) return;
  if (["recents", "contacts", "admin"].every((name) => $("tab-" + name).hidden)) showTab("recents");
}

// ---- Call screen ----

// The call screen over the home screen: the caller or callee, Answer and
// Decline while ringing, End, and the controls with the call clock once the
// call is established. `getPhone` gives the current phone; `nameFor` a
// contact's name for a number.
function createCallScreen({ getPhone, nameFor }) {
  let tickTimer = null;
  let startedAt = 0;
  let focusBefore = null; // the element focused before the screen opened

  function open(caller, status, incoming) {
    const number = str(caller && caller.number);
    const name = str(caller && caller.name);
    const contact = name ? "" : nameFor(number);
    const shown = name || contact || number;
    $("call-avatar").replaceChildren(initials(name || contact));
    $("call-name").textContent = shown;
    $("call-number").textContent = shown === number ? "" : number;
    $("call-status").textContent = str(status);
    $("call-controls").hidden = true;
    $("call-keypad").hidden = true;
    $("btn-answer").hidden = !incoming;
    $("btn-decline").hidden = !incoming;
    $("btn-hangup").hidden = Boolean(incoming);
    for (const id of ["btn-mute", "btn-hold", "btn-keypad", "btn-speaker"]) {
      $(id).classList.remove("on");
      $(id).setAttribute("aria-pressed", "false");
    }
    const call = $("call");
    if (call.hidden) {
      const from = document.activeElement;
      focusBefore = from && from !== document.body ? from : null;
    }
    call.hidden = false;
    // The home screen behind the call screen leaves the keyboard's reach.
    $("home").inert = true;
    announce((incoming ? "Incoming call from " : "Calling ") + shown);
    $(incoming ? "btn-answer" : "btn-hangup").focus();
  }

  // Tells screen readers how the call changed, through a live region that
  // stays in place while the call screen comes and goes. The text comes in a
  // new block each time: screen readers hear of an added child, not of
  // changed text.
  function announce(text) {
    $("announce").replaceChildren(el("p", {}, text));
  }

  async function incoming(caller) {
    // Sheets are modal: one left open would cover Answer. Their close handlers
    // stop the player and the extensions refresh, and answer a question "no".
    for (const sheet of document.querySelectorAll("dialog[open]")) sheet.close();
    open(caller, "Incoming call", true);
    ring.start();
    await raiseWindow();
    if (!(await focusSettled())) {
      const number = str(caller && caller.number);
      notify("Incoming call", str(caller && caller.name) || nameFor(number) || number);
    }
  }

  function tick() {
    const p = getPhone();
    const held = Boolean(p && p.held);
    $("call-status").textContent = (held ? "On hold · " : "") + dur((clock.now().getTime() - startedAt) / 1000);
  }

  function established() {
    ring.stop();
    $("btn-answer").hidden = true;
    $("btn-decline").hidden = true;
    $("btn-hangup").hidden = false;
    $("call-controls").hidden = false;
    // Answer was just hidden: End takes the focus the call screen had.
    const focused = document.activeElement;
    if (!focused || focused === document.body || $("call").contains(focused)) $("btn-hangup").focus();
    announce("Connected");
    startedAt = clock.now().getTime();
    $("call-status").textContent = "0:00";
    clock.clear(tickTimer);
    tickTimer = clock.every(tick, CALL_TICK_MS);
  }

  function close() {
    ring.stop();
    clock.clear(tickTimer);
    tickTimer = null;
    const hadCall = !$("call").hidden;
    $("call").hidden = true;
    $("home").inert = false;
    if (hadCall) {
      announce("Call ended");
      const from = focusBefore;
      focusBefore = null;
      const now = document.activeElement;
      const lost = !now || now === document.body || $("call").contains(now);
      if (lost && from && from.isConnected && from.getClientRects().length) from.focus();
    }
    clock.set(loadRecents, RECENTS_AFTER_CALL_MS);
  }

  async function answer() {
    ring.stop();
    const p = getPhone();
    if (!p) return;
    try {
      await p.answer();
    } catch (e) {
      toast((e && e.message) || "Could not answer the call.");
      hangUp();
    }
  }

  function hangUp() {
    const p = getPhone();
    if (!p) return;
    try { Promise.resolve(p.hangup()).catch(() => {}); } catch (_) { /* no call */ }
  }

  function toggleMute() {
    const p = getPhone();
    if (!p) return;
    p.setMuted(!p.muted);
    $("btn-mute").classList.toggle("on", Boolean(p.muted));
    $("btn-mute").setAttribute("aria-pressed", String(Boolean(p.muted)));
  }

  async function toggleHold() {
    const p = getPhone();
    if (!p) return;
    try {
      await p.setHeld(!p.held);
    } catch (_) {
      toast("Could not change hold.");
      return;
    }
    $("btn-hold").classList.toggle("on", Boolean(p.held));
    $("btn-hold").setAttribute("aria-pressed", String(Boolean(p.held)));
    announce(p.held ? "On hold" : "Call resumed");
    if (tickTimer) tick();
  }

  function toggleKeypad() {
    const pad = $("call-keypad");
    pad.hidden = !pad.hidden;
    $("btn-keypad").classList.toggle("on", !pad.hidden);
    $("btn-keypad").setAttribute("aria-pressed", String(!pad.hidden));
  }

  buildKeypad($("call-keypad"), (key) => { const p = getPhone(); if (p) p.dtmf(key); });
  $("btn-answer").addEventListener("click", answer);
  $("btn-decline").addEventListener("click", hangUp);
  $("btn-hangup").addEventListener("click", hangUp);
  $("btn-mute").addEventListener("click", toggleMute);
  $("btn-hold").addEventListener("click", toggleHold);
  $("btn-keypad").addEventListener("click", toggleKeypad);

  return {
    open, incoming, established, close, answer, hangUp,
    // A list reload puts a new row where the call was placed from.
    get focusBefore() { return focusBefore; },
    set focusBefore(node) { focusBefore = node; },
  };
}

export function nameFor(number) { return contacts.nameFor(number); }
export function openCall(caller, status, incoming) { return callScreen.open(caller, status, incoming); }
export function onIncoming(caller) { return callScreen.incoming(caller); }
export function onEstablished() { return callScreen.established(); }
export function closeCall() { return callScreen.close(); }
export function answerCall() { return callScreen.answer(); }
export function hangUp() { return callScreen.hangUp(); }

// The ring tone, synthesised: a burst at once, then one every RING_EVERY_MS.
export const ring = {
  ctx: null,
  timer: null,
  start() {
    this.stop();
    let ctx;
    try {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      ctx = new Ctx();
    } catch (_) {
      return; // no audio output: no ring
    }
    this.ctx = ctx;
    const burst = () => {
      try {
        const t = ctx.currentTime;
        for (const [freq, on, off, gain] of RING_BURST) tone(ctx, freq, t + on, t + off, gain);
      } catch (_) { /* skipped */ }
    };
    if (typeof ctx.resume === "function") Promise.resolve(ctx.resume()).catch(() => {});
    burst();
    this.timer = clock.every(burst, RING_EVERY_MS);
  },
  stop() {
    if (this.timer) clock.clear(this.timer);
    if (this.ctx) {
      try { Promise.resolve(this.ctx.close()).catch(() => {}); } catch (_) { /* ignored */ }
    }
    this.timer = null;
    this.ctx = null;
  },
};

function tone(ctx, freq, on, off, gain) {
  const osc = ctx.createOscillator();
  const level = ctx.createGain();
  osc.type = "sine";
  osc.frequency.value = freq;
  level.gain.value = 0;
  level.gain.setValueAtTime(gain, on);
  level.gain.setValueAtTime(0, off);
  osc.connect(level);
  level.connect(ctx.destination);
  osc.start(on);
  osc.stop(off);
}

// The focus of a raised window arrives a moment after the request completes.
function focusSettled() {
  if (document.hasFocus()) return Promise.resolve(true);
  return new Promise((resolve) => {
    const done = () => {
      clock.clear(timer);
      window.removeEventListener("focus", done);
      resolve(document.hasFocus());
    };
    const timer = clock.set(done, FOCUS_WAIT_MS);
    window.addEventListener("focus", done);
  });
}

async function raiseWindow() {
  const b = bridge();
  if (!b || !b.window) return;
  try {
    const w = b.window.getCurrent();
    await w.unminimize();
    await w.show();
    await w.setFocus();
  } catch (_) { /* the window stays where it is */ }
}

// Permission is asked for only when a notification is about to be sent.
async function notify(title, body) {
  const n = bridge() && bridge().notification;
  if (!n) return;
  try {
    let allowed = await n.isPermissionGranted();
    if (!allowed) allowed = (await n.requestPermission()) === "granted";
    if (allowed) n.sendNotification({ title, body });
  } catch (_) { /* no notification */ }
}

// ---- Lists: shared row helpers ----

const emptyRow = (text) => el("li", { class: "empty" }, text);

// Replaces a list's rows in one step; a row that had the keyboard focus
// hands it to the new row in its place, so a reload does not lose it.
function replaceRows(list, rows) {
  const indexOf = (e) => (e && e.parentElement === list ? [...list.children].indexOf(e) : -1);
  const at = indexOf(document.activeElement);
  const callFrom = indexOf(callScreen.focusBefore);
  list.replaceChildren(...rows);
  const row = (i) => {
    const next = list.children[Math.min(i, list.children.length - 1)];
    return next && next.tabIndex >= 0 ? next : null;
  };
  // The row a call was placed from may be reloaded while the call is on.
  if (callFrom >= 0) callScreen.focusBefore = row(callFrom);
  if (at >= 0 && row(at)) row(at).focus();
}

// ---- Recents and the player ----

function createRecents() {
  let playerUrl = null; // object URL of the recording being played
  let playerSeq = 0;    // bumped on every new recording and every stop

  async function load() {
    const client = api;
    if (!client) return;
    const list = $("recents");
    try {
      const calls = await guarded(() => client.recentCalls(0, 50));
      if (!current(client)) return;
      const ext = client.session ? client.session.pbxExtension : null;
      const rows = (Array.isArray(calls) ? calls : []).filter(Boolean).map((c) => row(c, ext));
      replaceRows(list, rows.length ? rows : [emptyRow("No calls yet")]);
    } catch (e) {
      if (!current(client)) return;
      list.replaceChildren(emptyRow((e && e.message) || "Could not load your calls."));
    }
  }

  function row(call, ext) {
    const outgoing = present(call.callerNumber) && present(ext) && String(call.callerNumber) === String(ext);
    const number = str(outgoing ? call.receiverNumber : call.callerNumber);
    const name = str(outgoing ? call.receiverName : call.callerName);
    const missed = !outgoing && isMissed(call);
    const seconds = Number(call.duration);
    let label = outgoing ? "Outgoing" : missed ? "Missed" : "Incoming";
    if (present(call.duration) && Number.isFinite(seconds) && seconds !== 0) label += " · " + dur(seconds);
    const title = name || number || "Unknown";
    const time = when(call.startTime);

    const play = call.recordingUrl
      ? el("button", {
        type: "button",
        class: "play",
        title: "Listen to the recording",
        "aria-label": "Listen to the recording of the call with " + (name || number || "this caller"),
        onclick: (e) => {
          e.stopPropagation();
          playRecording(call, title, label, time);
        },
      }, playIcon())
      : null;

    return el("li", {
      class: missed ? "missed" : null,
      title: number ? "Call " + number : null,
      tabindex: number ? 0 : null,
      onclick: number ? () => dial(number) : null,
    },
    el("div", { class: "avatar", "aria-hidden": "true" }, initials(name)),
    el("div", { class: "who" }, el("b", {}, title), el("small", {}, label)),
    play,
    el("span", { class: "when" }, time));
  }

  async function playRecording(call, title, label, time) {
    stopPlayer();
    const seq = playerSeq;
    const sheet = $("player");
    const msg = $("player-msg");
    const audio = $("player-audio");
    $("player-who").textContent = [title, label, time].filter(present).join(" · ");
    msg.textContent = "Loading the recording…";
    msg.hidden = false;
    audio.hidden = true;
    openSheet(sheet);

    const client = api;
    if (!client) return;
    try {
      const bytes = await guarded(() => client.recording(call.recordingUrl));
      if (bytes === undefined || seq !== playerSeq || !sheet.open) return; // dropped
      playerUrl = URL.createObjectURL(new Blob([bytes], { type: audioType(call.recordingUrl) }));
      audio.src = playerUrl;
      audio.hidden = false;
      msg.hidden = true;
      try { Promise.resolve(audio.play()).catch(() => {}); } catch (_) { /* controls still work */ }
    } catch (e) {
      if (seq !== playerSeq || !sheet.open) return;
      msg.textContent = (e && e.message) || "Could not load the recording.";
      msg.hidden = false;
      audio.hidden = true;
    }
  }

  // Stops playback and lets go of the recording at once. The element is not
  // reloaded here: a reload while the media engine is still starting the
  // stream has been seen to wedge the web view, and the next recording's
  // source replaces the old stream anyway.
  function stopPlayer() {
    playerSeq++;
    const audio = $("player-audio");
    try { audio.pause(); } catch (_) { /* not playing */ }
    audio.removeAttribute("src");
    if (playerUrl) {
      URL.revokeObjectURL(playerUrl);
      playerUrl = null;
    }
  }

  $("player").addEventListener("close", () => { if (!$("player").open) stopPlayer(); });

  return { load, playRecording, stopPlayer, get playerUrl() { return playerUrl; } };
}

export function loadRecents() { return recents.load(); }
export function playRecording(call, title, label, time) { return recents.playRecording(call, title, label, time); }
export function stopPlayer() { return recents.stopPlayer(); }

// Media type of a recording by the extension at the end of its reference.
export function audioType(ref) {
  const m = /\.(\w+)(?:\?|$)/.exec(str(ref));
  const ext = m ? m[1].toLowerCase() : "wav";
  return own(AUDIO_TYPES, ext) ? AUDIO_TYPES[ext] : "audio/wav";
}

// ---- Contacts ----

function createContacts() {
  let cache = []; // the contacts last loaded, in the service's order

  async function load() {
    const client = api;
    if (!client) return;
    try {
      const list = await guarded(() => client.contacts());
      if (!current(client)) return;
      cache = Array.isArray(list) ? list.filter(Boolean) : [];
      render();
    } catch (e) {
      if (!current(client)) return;
      $("contacts").replaceChildren(emptyRow((e && e.message) || "Could not load contacts."));
    }
  }

  function render() {
    const query = $("contact-search").value.trim().toLowerCase();
    const kept = cache
      .map((c, i) => ({ c, i }))
      .filter(({ c }) => !query ||
        [c.name, c.phoneNumber, c.company].map(str).join(" ").toLowerCase().includes(query));
    const fav = (c) => (c.favorite === true ? 0 : 1);
    kept.sort((a, b) => fav(a.c) - fav(b.c) || byName(a.c.name, b.c.name) || a.i - b.i);

    const rows = kept.map(({ c }) => {
      const number = str(c.phoneNumber);
      const title = (c.favorite === true ? "★ " : "") + (str(c.name) || number || "Unnamed");
      return el("li", {
        title: number ? "Call " + number : null,
        tabindex: number ? 0 : null,
        onclick: number ? () => dial(number) : null,
      },
      el("div", { class: "avatar", "aria-hidden": "true" }, initials(c.name)),
      el("div", { class: "who" },
        el("b", {}, title),
        el("small", {}, [number, str(c.company)].filter(present).join(" · "))));
    });
    $("contacts").replaceChildren(...(rows.length ? rows : [emptyRow(query ? "No matches" : "No contacts yet")]));
  }

  // A contact's name for a number: the first contact whose digits end in the
  // number's last nine digits.
  function nameFor(number) {
    const digits = str(number).replace(/\D/g, "").slice(-9);
    if (!digits) return "";
    for (const c of cache) {
      if (!c) continue;
      const theirs = str(c.phoneNumber).replace(/\D/g, "");
      if (theirs && theirs.endsWith(digits)) return str(c.name);
    }
    return "";
  }

  function clear() {
    cache = [];
    $("contacts").replaceChildren();
    $("contact-search").value = "";
  }

  $("contact-search").addEventListener("input", render);

  return { load, render, nameFor, clear, get cached() { return cache; } };
}

export function loadContacts() { return contacts.load(); }
export function renderContacts() { return contacts.render(); }

// ---- Account sheet: colleagues' extensions ----

function createExtensions() {
  let timer = null; // refresh of the list while the sheet is open

  function open() {
    openSheet($("account"));
    load();
    clock.clear(timer);
    timer = clock.every(() => { if (!document.hidden) load(); }, EXT_EVERY_MS);
  }

  function stop() {
    clock.clear(timer);
    timer = null;
  }

  async function load() {
    const client = api;
    if (!client) return;
    const [live, paused] = await Promise.all([
      guarded(() => client.liveAgents()).then((value) => ({ ok: true, value }), () => ({ ok: false })),
      guarded(() => client.pausedAgents()).catch(() => []),
    ]);
    if (!current(client)) return;
    const head = $("acc-ext-head");
    const list = $("acc-ext");
    if (!live.ok) {
      head.hidden = true;
      list.replaceChildren();
      return;
    }

    const reasons = new Map();
    if (Array.isArray(paused)) {
      for (const p of paused) if (p && present(p.agentId)) reasons.set(String(p.agentId), str(p.reasonLabel));
    }
    const session = client.session || {};
    const agents = live.value && Array.isArray(live.value.agents) ? live.value.agents : [];
    const people = agents
      .filter((a) => a && !a.archived && !a.deactivated)
      .filter((a) => !(present(a.id) && present(session.agentId) && String(a.id) === String(session.agentId)))
      .filter((a) => !(present(a.extension) && present(session.pbxExtension) &&
        String(a.extension) === String(session.pbxExtension)))
      .map((a) => ({ a, s: own(AGENT_STATES, a.state) ? AGENT_STATES[a.state] : AGENT_STATES.UNKNOWN }));
    people.sort((x, y) => x.s.rank - y.s.rank || byName(x.a.name, y.a.name));

    head.hidden = people.length === 0;
    replaceRows(list, people.map(({ a, s }) => {
      const ext = str(a.extension);
      const reason = a.state === "PAUSED" && present(a.id) ? reasons.get(String(a.id)) : "";
      const label = reason ? "Away · " + reason : s.label;
      return el("li", {
        title: ext ? "Call ext " + ext : null,
        tabindex: ext ? 0 : null,
        onclick: ext ? () => { $("account").close(); dial(ext); } : null,
      },
      el("span", { class: s.dot ? "dot " + s.dot : "dot" }),
      el("div", { class: "who" },
        el("b", {}, str(a.name) || (ext ? "Ext " + ext : "")),
        el("small", {}, [ext ? "Ext " + ext : "", label].filter(present).join(" · "))));
    }));
  }

  function clear() {
    $("acc-ext").replaceChildren();
    $("acc-ext-head").hidden = true;
  }

  $("account-btn").addEventListener("click", open);
  $("account").addEventListener("close", () => { if (!$("account").open) stop(); });

  return { open, stop, load, clear, get timer() { return timer; } };
}

export function openAccount() { return extensions.open(); }
export function loadExtensions() { return extensions.load(); }

// ---- The user's status ----

const presenceValue = (p) => (Array.isArray(p) ? p[0] : p && (p.value ?? p.state));
const presenceLabel = (p) => (Array.isArray(p) ? p[1] : p && p.label);

function presenceDot(state) {
  if (state === "AVAILABLE") return "";
  if (state === "DO_NOT_DISTURB") return "busy";
  if (state === "OFF_WORK") return "off";
  return "away";
}

function createStatus() {
  async function load() {
    const client = api;
    if (!client) return;
    try {
      const reply = await guarded(() => client.presence());
      if (!current(client) || !reply || !present(reply.state)) return;
      show(reply.state);
    } catch (_) { /* the chip keeps what it shows */ }
  }

  function show(state) {
    const entry = PRESENCE.find((p) => presenceValue(p) === state);
    $("status-label").textContent = entry ? str(presenceLabel(entry)) : "Available";
    const dot = presenceDot(state);
    $("status-dot").className = dot ? "dot " + dot : "dot";
    $("status-btn").dataset.state = str(state);
  }

  function openMenu() {
    const shown = $("status-btn").dataset.state || "AVAILABLE";
    $("status-options").replaceChildren(...PRESENCE.map((p) => {
      const value = presenceValue(p);
      const dot = presenceDot(value);
      return el("button", {
        type: "button",
        class: value === shown ? "current" : null,
        onclick: () => set(value),
      }, el("span", { class: dot ? "dot " + dot : "dot" }), str(presenceLabel(p)));
    }));
    openSheet($("status-menu"));
  }

  async function set(state) {
    const sheet = $("status-menu");
    if (sheet.open) sheet.close();
    const client = api;
    if (!client) return;
    const before = $("status-btn").dataset.state || "AVAILABLE";
    show(state);
    try {
      await guarded(() => client.setPresence(state));
    } catch (e) {
      if (!current(client)) return;
      show(before);
      toast((e && e.message) || "Could not change your status.");
    }
  }

  function clear() {
    $("status-label").textContent = "Available";
    $("status-dot").className = "dot";
    delete $("status-btn").dataset.state;
  }

  $("status-btn").addEventListener("click", openMenu);

  return { load, show, openMenu, set, clear };
}

export function loadPresence() { return status.load(); }
export function showPresence(state) { return status.show(state); }
export function openStatusMenu() { return status.openMenu(); }
export function setStatus(state) { return status.set(state); }

// ---- Page handle for scripts run in the page (tests, demonstrations) ----

export const page = {
  get api() { return api; },
  get phone() { return phone; },
  get contacts() { return contacts.cached; },
  get admin() { return admin; },
  get playerUrl() { return recents.playerUrl; },
  get extTimer() { return extensions.timer; },
  ring,
};

export const ready = main();
