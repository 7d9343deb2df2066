// The page's client for the service API. It never opens a connection itself:
// every request goes to the native `api` command (which adds the tenant's
// Origin), recordings to the native `recording` command, and the demo
// workspace is answered inside the page.

import { isDemo, demoFetch, demoRecording } from "./demo.js";

export const SERVICE_DOMAIN = "orvanta.app";

export const SESSION_EXPIRED = "Your sign-in has expired. Please sign in again.";

const NO_APP = "Open Orvanta as an app to sign in.";
const OFFLINE = "You are offline. Check your connection and try again.";
const UNREACHABLE = "We couldn't reach Orvanta. Check your connection and try again.";
const SIGN_IN_FAILED = "Sign-in failed. Please try again.";

const RESERVED_WORKSPACES = new Set(["www", "admin", "voiceadmin", "api", "voice"]);

export const PRESENCE = Object.freeze([
  Object.freeze({ value: "AVAILABLE", label: "Available" }),
  Object.freeze({ value: "LUNCH_BREAK", label: "Lunch break" }),
  Object.freeze({ value: "AWAY", label: "Away" }),
  Object.freeze({ value: "BUSINESS_TRIP", label: "Business trip" }),
  Object.freeze({ value: "DO_NOT_DISTURB", label: "Do not disturb" }),
  Object.freeze({ value: "OFF_WORK", label: "Off work" }),
]);

// Colleagues' live states as the service sends them: label, dot class and
// sort rank. The account sheet's extensions and the admin team list show them.
export const AGENT_STATES = Object.freeze({
  ON_CALL: Object.freeze({ label: "On a call", dot: "busy", rank: 0 }),
  RINGING: Object.freeze({ label: "Ringing", dot: "busy", rank: 1 }),
  AVAILABLE: Object.freeze({ label: "Available", dot: "", rank: 2 }),
  PAUSED: Object.freeze({ label: "Away", dot: "away", rank: 3 }),
  DO_NOT_DISTURB: Object.freeze({ label: "Do not disturb", dot: "busy", rank: 4 }),
  OFFLINE: Object.freeze({ label: "No phone connected", dot: "off", rank: 5 }),
  UNKNOWN: Object.freeze({ label: "Status unknown", dot: "off", rank: 6 }),
});

// A call record counts as missed by its status and disposition, read together.
export function isMissed(call) {
  const part = (v) => (v === null || v === undefined ? "" : String(v));
  return /miss|no.?answer|abandon/i.test(part(call && call.status) + " " + part(call && call.disposition));
}

// A failed service request as the user sees it: an HTTP status (0 when no
// usable reply came back) and a sentence to show unchanged.
export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

// The sentence for a failed reply that brought no message of its own.
export function httpMessage(status) {
  if (status === 401) return "Wrong email or password.";
  if (status === 403) return "This account cannot use the Orvanta app.";
  if (status === 404) return "Not found.";
  if (status >= 500) return "The server is having trouble. Try again shortly.";
  return `Request failed (${status}).`;
}

const bridge = () => globalThis.__ORVANTA__;

const isOffline = () => typeof navigator !== "undefined" && navigator.onLine === false;

// URI-component encoding that cannot throw: a lone surrogate becomes U+FFFD.
function enc(value) {
  const s = String(value ?? "").replace(
    /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, "\uFFFD");
  return encodeURIComponent(s);
}

const nonEmptyText = (v) => typeof v === "string" && v !== "";

function parseBody(text) {
  if (typeof text !== "string" || text === "") return null;
  try {
    return JSON.parse(text);
  } catch (_) {
    return null;
  }
}

function failureMessage(body, status) {
  if (body && typeof body === "object") {
    if (nonEmptyText(body.error_message)) return body.error_message;
    if (nonEmptyText(body.message)) return body.message;
  }
  return httpMessage(status);
}

// Form fields arrive as a plain object or a Map; both keep insertion order.
function formEntries(form) {
  if (form == null) return null;
  const entries = form instanceof Map ? [...form.entries()] : Object.entries(form);
  return entries.map(([k, v]) => [String(k), String(v ?? "")]);
}

// One request: completes with the parsed body (null when there is none) or
// fails with an ApiError.
export async function raw(method, path, workspace, options = {}) {
  const demo = isDemo(workspace);
  const b = bridge();
  if (!b && !demo) throw new ApiError(0, NO_APP);
  const json = options.json === undefined ? null : JSON.stringify(options.json);
  const form = formEntries(options.form);
  let reply;
  try {
    if (demo) {
      reply = await demoFetch(method, path, form ? Object.fromEntries(form) : null, json);
    } else {
      reply = await b.invoke("api", {
        req: {
          method,
          path,
          workspace,
          token: nonEmptyText(options.token) ? options.token : null,
          json,
          form,
        },
      });
    }
  } catch (_) {
    throw new ApiError(0, isOffline() ? OFFLINE : UNREACHABLE);
  }
  if (!reply || typeof reply !== "object" || !Number.isInteger(reply.status)) {
    throw new ApiError(0, UNREACHABLE);
  }
  const body = parseBody(reply.body);
  if (reply.status < 200 || reply.status > 299) {
    throw new ApiError(reply.status, failureMessage(body, reply.status));
  }
  return body;
}

// ---- Session record ----------------------------------------------------

const TEXT_FIELDS = ["accessToken", "refreshToken", "name", "userEmail", "role"];
const ASIS_FIELDS = ["agentId", "agentCode", "pbxExtension", "orgId", "orgName"];

function text(v, fallback = "") {
  if (v === undefined || v === null || v === "") return fallback;
  return typeof v === "string" ? v : String(v);
}

const asSent = (v) => (v === undefined ? null : v);

// The eleven fields in their fixed order; this order is the order of the
// stored JSON text.
function sessionRecord(src, workspace, emailFallback = "") {
  const r = {};
  for (const k of TEXT_FIELDS) r[k] = text(src[k], k === "userEmail" ? emailFallback : "");
  for (const k of ASIS_FIELDS) r[k] = asSent(src[k]);
  r.workspace = text(workspace);
  return r;
}

// The compact JSON text of a session record, as the credential store keeps it.
export function sessionJson(record) {
  return JSON.stringify(sessionRecord(record, record.workspace));
}

// ---- Backend client ----------------------------------------------------

// Bumped by every vault.clear(): a client created before the last sign-out
// counts as disposed, so a renewal that lands after sign-out is never stored.
let generation = 0;

export class Api {
  constructor(session, onSessionChanged) {
    this.session = session;
    this.onSessionChanged = typeof onSessionChanged === "function" ? onSessionChanged : null;
    this.refreshing = null;
    this.generation = generation;
    this.closed = false;
  }

  static async login(workspace, email, password) {
    const typed = String(email ?? "").trim();
    const body = await raw("POST", "/login", workspace, {
      form: { email: typed, password: String(password ?? "") },
    });
    if (!body || typeof body !== "object" || !nonEmptyText(body.accessToken)) {
      throw new ApiError(0, SIGN_IN_FAILED);
    }
    return sessionRecord(body, workspace, typed);
  }

  // Dropped at sign-out: from then on nothing it learns is handed on.
  dispose() {
    this.closed = true;
  }

  get disposed() {
    return this.closed || this.generation !== generation;
  }

  get org() {
    const id = this.session.orgId;
    return id === undefined || id === null || id === "" ? "" : enc(id);
  }

  // Renews the access token; true on success, never fails.
  async refresh() {
    const s = this.session;
    if (!nonEmptyText(s.refreshToken)) return false;
    let body;
    try {
      body = await raw("POST", "/api/auth/refresh", s.workspace, {
        json: { refreshToken: s.refreshToken },
      });
    } catch (_) {
      return false;
    }
    if (!body || typeof body !== "object" || !nonEmptyText(body.accessToken)) return false;
    // The service does not rotate refresh tokens: only the access token changes.
    const next = { ...this.session, accessToken: body.accessToken };
    this.session = next;
    if (this.onSessionChanged && !this.disposed) {
      try {
        this.onSessionChanged(next);
      } catch (_) {
        // the renewal itself succeeded
      }
    }
    return true;
  }

  // The one renewal in flight, shared by every request that got a 401.
  renew() {
    if (!this.refreshing) {
      const running = (async () => {
        try {
          return await this.refresh();
        } finally {
          if (this.refreshing === running) this.refreshing = null;
        }
      })();
      this.refreshing = running;
    }
    return this.refreshing;
  }

  async authed(method, path, options = {}) {
    const send = () => raw(method, path, this.session.workspace,
      { ...options, token: this.session.accessToken });
    try {
      return await send();
    } catch (e) {
      if (!(e instanceof ApiError) || e.status !== 401) throw e;
    }
    if (!(await this.renew())) throw new ApiError(401, SESSION_EXPIRED);
    return send();
  }

  // ---- Endpoints ----

  sipConfig() {
    return this.authed("GET", `/api/agents/${enc(this.session.agentId)}/sip-config`);
  }

  async recentCalls(page = 0, size = 50) {
    const body = await this.authed("GET",
      `/api/calls/in-org/${this.org}?page=${int(page)}&size=${int(size)}`);
    return body && Array.isArray(body.content) ? body.content : [];
  }

  async contacts() {
    const body = await this.authed("GET", `/api/contacts/all?orgId=${this.org}`);
    return Array.isArray(body) ? body : [];
  }

  presence() {
    return this.authed("GET", `/api/org/${this.org}/presence/mine`);
  }

  setPresence(state, note) {
    const json = nonEmptyText(note) ? { state, note } : { state };
    return this.authed("PUT", `/api/org/${this.org}/presence/mine`, { json });
  }

  rolePermissions() {
    return this.authed("GET", `/api/org/${this.org}/agent-state/permissions`);
  }

  liveCalls() {
    return this.authed("GET", `/api/org/${this.org}/live/calls`);
  }

  liveAgents() {
    return this.authed("GET", `/api/org/${this.org}/live/agents`);
  }

  pausedAgents() {
    return this.authed("GET", `/api/org/${this.org}/agent-state/paused`);
  }

  monitorStart(sipId, mode) {
    return this.authed("POST", `/api/org/${this.org}/monitoring/start`,
      { json: { agentExtension: sipId, mode } });
  }

  monitorMode(sessionId, mode) {
    return this.authed("POST", `/api/org/${this.org}/monitoring/${enc(sessionId)}/mode`,
      { json: { mode } });
  }

  monitorStop(sessionId) {
    return this.authed("DELETE", `/api/org/${this.org}/monitoring/${enc(sessionId)}`);
  }

  pbxPolicy() {
    return this.authed("GET", `/api/org/${this.org}/pbx/policy`);
  }

  savePbxPolicy(version, configuration) {
    return this.authed("PUT", `/api/org/${this.org}/pbx/policy`,
      { json: { version, configuration } });
  }

  airtimeBalance() {
    return this.authed("GET", `/api/airtime/balance/${this.org}`);
  }

  archiveAgent(agentId) {
    return this.authed("PATCH", `/api/agents/${enc(agentId)}/archive`, { json: {} });
  }

  unarchiveAgent(agentId) {
    return this.authed("PATCH", `/api/agents/${enc(agentId)}/unarchive`, { json: {} });
  }

  // The recording's bytes as an ArrayBuffer.
  async recording(file) {
    if (isDemo(this.session.workspace)) return demoRecording();
    const path = `/api/recordings/proxy-by-name?file=${enc(file)}`;
    try {
      return await this.download(path);
    } catch (e) {
      if (!(e instanceof ApiError) || e.status !== 401) throw e;
    }
    if (!(await this.renew())) throw new ApiError(401, SESSION_EXPIRED);
    return this.download(path);
  }

  async download(path) {
    let reply;
    try {
      const b = bridge();
      if (!b) throw "network";
      reply = await b.invoke("recording", {
        workspace: this.session.workspace,
        token: text(this.session.accessToken),
        path,
      });
    } catch (err) {
      throw recordingError(err);
    }
    if (reply instanceof ArrayBuffer) return reply;
    if (ArrayBuffer.isView(reply)) {
      return reply.buffer.slice(reply.byteOffset, reply.byteOffset + reply.byteLength);
    }
    throw new ApiError(0, UNREACHABLE);
  }
}

function int(n) {
  const v = Math.trunc(Number(n));
  return Number.isFinite(v) ? String(v) : "0";
}

// The recording command fails with "http {status}" for a refused download and
// with another short text when nothing usable came back.
function recordingError(err) {
  const m = typeof err === "string" ? /^http (\d+)$/.exec(err) : null;
  const status = m ? Number(m[1]) : 0;
  if (status === 404) return new ApiError(404, "No recording was kept for this call.");
  if (status === 403) return new ApiError(403, "You are not allowed to hear this recording.");
  if (status !== 0) return new ApiError(status, httpMessage(status));
  return new ApiError(0, UNREACHABLE);
}

// ---- Workspace ---------------------------------------------------------

// Reduces a typed workspace (label, host name or pasted address) to the
// tenant label; the empty text when it names no valid workspace.
export function normalizeWorkspace(input) {
  let s = typeof input === "string" ? input.trim().toLowerCase() : "";
  if (s === "") return "";
  const scheme = s.indexOf("://");
  if (scheme >= 0) {
    s = s.slice(scheme + 3);
    const next = s.indexOf("://");
    if (next >= 0) s = s.slice(0, next);
  }
  for (const cut of ["/", "?", ":"]) {
    const i = s.indexOf(cut);
    if (i >= 0) s = s.slice(0, i);
  }
  s = s.replace(/^\.+|\.+$/g, "");
  const labels = s.split(".").filter((l) => l !== "");
  let candidate;
  if (labels.length === 1) candidate = labels[0];
  else if (labels.length >= 3) candidate = labels[0];
  else return "";
  if (!/^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/.test(candidate)) return "";
  return RESERVED_WORKSPACES.has(candidate) ? "" : candidate;
}

// ---- Stored session ----------------------------------------------------

// Keeps the session record in the desktop's credential store. Nothing here
// ever fails: without the store the user stays signed in for this run only.
export const vault = Object.freeze({
  async load() {
    const b = bridge();
    if (!b) return null;
    try {
      const stored = await b.invoke("session_load");
      if (typeof stored !== "string" || stored === "") return null;
      const parsed = JSON.parse(stored);
      if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return null;
      return sessionRecord(parsed, parsed.workspace);
    } catch (_) {
      return null;
    }
  },

  async save(record) {
    const b = bridge();
    if (!b) return;
    try {
      await b.invoke("session_save", { value: sessionJson(record) });
    } catch (_) {
      // stays signed in for this run only
    }
  },

  async clear() {
    generation += 1;
    const b = bridge();
    if (!b) return;
    try {
      await b.invoke("session_clear");
    } catch (_) {
      // nothing stored, or nothing we can do
    }
  },
});
