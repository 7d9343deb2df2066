// The Admin tab: airtime balance, today's calls, opening hours with closing for
// the rest of the day, blocked numbers, live calls with listen, whisper and
// join, and the team with disable and restore. The service checks every
// request itself; the rights read here only decide what is shown.

import { ApiError, AGENT_STATES, isMissed } from "./api.js";

export const CLOSURE_NAME = "Closed from the app";
export const LOW_BALANCE = 500;
export const LIVE_EVERY_MS = 5000;
// The cards check the date at least this often while the tab is open, besides
// at each coming midnight (a suspended machine or a clock change can make a
// timer late).
export const DAY_CHECK_MAX_MS = 3600000;
const DAY_SLACK_MS = 50;

// The panel's clock: the time (everything that reads "today" asks it) and
// the timers of the live refresh and the date check. Tests replace its
// members to move time by hand instead of waiting.
export const clock = {
  now: () => new Date(),
  set: (fn, ms) => setTimeout(fn, ms),
  every: (fn, ms) => setInterval(fn, ms),
  clear: (handle) => { clearTimeout(handle); clearInterval(handle); },
};

export const MODES = ["LISTEN", "WHISPER", "BARGE"];
export const MODE_LABEL = Object.freeze({ LISTEN: "Listen", WHISPER: "Whisper", BARGE: "Join" });
const MODE_RIGHT = Object.freeze({
  LISTEN: "MONITOR_LISTEN", WHISPER: "MONITOR_WHISPER", BARGE: "MONITOR_BARGE",
});
const MODE_ACTIVE = Object.freeze({ LISTEN: "Listening", WHISPER: "Whispering", BARGE: "Joined" });

const NOT_ALLOWED = "Your account is not allowed to do that.";
const CONFLICT = "Someone changed the call rules just now. Check them and try again.";
const NOT_LOADED = "The call rules are not loaded, so nothing was changed. Refresh and try again.";
const BAD_NUMBER =
  "Enter a full number, such as 0712 345 678 or +254712345678. End with * to block a prefix.";

const own = (obj, key) => obj != null && Object.prototype.hasOwnProperty.call(obj, key);
const has = (v) => v !== undefined && v !== null && v !== "";
const text = (v) => (has(v) ? String(v) : "");
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const list = (v) => (Array.isArray(v) ? v : []);

export function isAdminRole(role) {
  return /ADMIN|MANAGER|OWNER|SUPERVISOR/i.test(text(role));
}

const stateOf = (value) => (own(AGENT_STATES, value) ? AGENT_STATES[value] : AGENT_STATES.AVAILABLE);

const byName = (a, b) => text(a.name).localeCompare(text(b.name));

// The balance in a reply: a bare number, or an object's `balance`,
// `currentBalance` or `amount` (the first that is present and not null).
// Null when the reply gives no finite number.
export function balanceOf(reply) {
  let value;
  if (typeof reply === "number") {
    value = reply;
  } else if (isObject(reply)) {
    // `??` hands on the last field as it is, so a null `amount` reads 0.
    value = reply.balance ?? reply.currentBalance ?? reply.amount;
  }
  if (value === undefined) return null;
  const n = typeof value === "number" ? value : Number(value);
  return Number.isFinite(n) ? n : null;
}

// Amounts are grouped in thousands also when the desktop runs in the C or
// POSIX locale, whose number format has no grouping: English is used there.
function amountFormat() {
  const opts = { minimumFractionDigits: 2, maximumFractionDigits: 2, useGrouping: true };
  const fmt = new Intl.NumberFormat(undefined, opts);
  return /-posix\b/i.test(fmt.resolvedOptions().locale) ? new Intl.NumberFormat("en", opts) : fmt;
}

// Milliseconds from `now` to the next midnight in the given time zone (the
// local one when the zone is missing or unknown).
export function msToNextDay(timeZone, now = clock.now()) {
  const opts = { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" };
  let fmt;
  try {
    fmt = new Intl.DateTimeFormat("en-GB",
      typeof timeZone === "string" && timeZone !== "" ? { ...opts, timeZone } : opts);
  } catch (_) {
    fmt = new Intl.DateTimeFormat("en-GB", opts);
  }
  const p = Object.fromEntries(fmt.formatToParts(now).map((x) => [x.type, Number(x.value)]));
  const elapsed = ((p.hour % 24) * 3600 + p.minute * 60 + p.second) * 1000 + now.getMilliseconds();
  return 86400000 - elapsed;
}

// Today's date, YYYY-MM-DD, in the given time zone (the local one when the
// zone is missing or unknown).
export function todayIn(timeZone, now = new Date()) {
  const opts = { year: "numeric", month: "2-digit", day: "2-digit" };
  let fmt;
  try {
    fmt = new Intl.DateTimeFormat("en-CA",
      typeof timeZone === "string" && timeZone !== "" ? { ...opts, timeZone } : opts);
  } catch (_) {
    fmt = new Intl.DateTimeFormat("en-CA", opts);
  }
  const parts = Object.fromEntries(fmt.formatToParts(now).map((p) => [p.type, p.value]));
  return `${parts.year}-${parts.month}-${parts.day}`;
}

// What an admin types, as the block pattern the service wants, or null.
export function toBlockPattern(input) {
  let s = String(input ?? "").replace(/[\s().-]/g, "");
  if (/^0\d{9}$/.test(s)) s = "+254" + s.slice(1);
  else if (/^254\d{9}$/.test(s)) s = "+" + s;
  return /^\+\d{4,15}\*?$/.test(s) ? s : null;
}

const covers = (holiday, day) => isObject(holiday) &&
  typeof holiday.start === "string" && typeof holiday.end === "string" &&
  holiday.start <= day && holiday.end >= day;

function closedRoute(dest) {
  if (!isObject(dest) || !has(dest.type)) return "not set";
  const type = String(dest.type).toLowerCase().replace(/_/g, " ");
  return has(dest.value) ? `${type} ${dest.value}` : type;
}

function directionText(direction) {
  if (direction === "INBOUND") return "Incoming";
  if (direction === "OUTBOUND") return "Outgoing";
  return "Both directions";
}

// A failed load, kept apart from any reply the service could send.
class Failed {
  constructor(message) {
    this.message = message;
  }
}

export function createAdmin({ $, el, toast, guarded, ask, dur, getApi }) {
  let rights = null;
  let policy = null;
  let timer = null;
  // Changes run one after another, each to its end (the reload included);
  // `busy` counts the ones queued or running.
  let busy = 0;
  let queue = Promise.resolve();
  let dayTimer = null;
  let days = null;
  let callsKey = null;
  let teamKey = null;
  // Bumped by every reset: work begun before it draws and says nothing.
  let epoch = 0;

  const can = (right) => rights === null || rights[right] === true;
  const current = (api, at) => at === epoch && getApi() === api;
  const failText = (e, fallback) => {
    if (e instanceof ApiError && e.status === 403) return NOT_ALLOWED;
    return (e && typeof e.message === "string" && e.message) || fallback;
  };
  const emptyRow = (message) => el("li", { class: "empty" }, message);
  const card = (caption, value, note, warn) => [
    el("small", {}, caption),
    el("b", {}, value),
    el("small", warn ? { class: "warn" } : {}, note),
  ];

  // ---- Cards ----

  async function loadBalance(api, at) {
    let balance = null;
    try {
      balance = balanceOf(await guarded(() => api.airtimeBalance()));
    } catch (_) {
      balance = null;
    }
    if (!current(api, at)) return;
    const box = $("adm-balance");
    if (balance === null) {
      box.replaceChildren(...card("Airtime", "—", "Not available", false));
      return;
    }
    const amount = amountFormat().format(balance);
    const note = balance <= 0 ? "Out of airtime: calls out will fail"
      : balance < LOW_BALANCE ? "Running low: top up on the web" : "Top up on the web";
    box.replaceChildren(...card("Airtime", `KES ${amount}`, note, balance < LOW_BALANCE));
  }

  async function loadToday(api, at) {
    let calls;
    try {
      calls = list(await guarded(() => api.recentCalls(0, 200)));
    } catch (_) {
      calls = null;
    }
    if (!current(api, at)) return;
    const box = $("adm-today");
    if (calls === null) {
      box.replaceChildren(...card("Today", "—", "Not available", false));
      return;
    }
    const now = clock.now();
    const sameDay = (d) => d.getFullYear() === now.getFullYear() &&
      d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
    const today = calls.filter((c) => {
      if (!isObject(c) || !has(c.startTime)) return false;
      const d = new Date(c.startTime);
      return !Number.isNaN(d.getTime()) && sameDay(d);
    });
    const n = today.length;
    const missed = today.filter(isMissed).length;
    box.replaceChildren(...card("Today", `${n} ${n === 1 ? "call" : "calls"}`,
      `${n - missed} answered · ${missed} missed`, missed > 0));
  }

  // ---- Call rules: opening hours and blocked numbers ----

  async function loadPolicy(api, at) {
    let loaded = null;
    let failure = null;
    try {
      loaded = await guarded(() => api.pbxPolicy());
    } catch (e) {
      failure = e;
    }
    if (!current(api, at)) return;
    // Only a whole policy can be changed and sent back; anything else is
    // shown as a failure to load.
    if (failure || !isObject(loaded) || !isObject(loaded.configuration)) {
      policy = null;
      $("adm-hours").replaceChildren(
        el("p", { class: "muted" }, failText(failure, "Could not load the call rules.")));
      $("adm-blocked").replaceChildren();
      $("adm-block-form").hidden = true;
      return;
    }
    policy = { version: loaded.version, configuration: loaded.configuration };
    renderHours();
    renderBlocked();
  }

  // Buttons that make a change are off while one is queued or running, so a
  // card drawn before the change cannot send it again.
  const CHANGE = "data-change";
  function showBusy() {
    for (const b of $("tab-admin").querySelectorAll(`button[${CHANGE}]`)) b.disabled = busy > 0;
  }
  const changeButton = (attrs, label) =>
    el("button", { type: "button", [CHANGE]: "", ...attrs, ...(busy > 0 ? { disabled: "" } : {}) }, label);

  // Runs a confirmed change once the ones before it have ended. A change
  // queued before a sign-out is dropped with the session it belonged to, and
  // the next session starts with a queue of its own.
  function exclusive(run) {
    const at = epoch;
    busy += 1;
    showBusy();
    const done = queue.then(() => (at === epoch ? run() : false));
    queue = done.catch(() => {}).then(() => {
      if (at !== epoch) return;
      busy -= 1;
      showBusy();
    });
    return done;
  }

  // Sends the loaded version with a changed copy of the configuration, then
  // shows what the service holds by loading it again. `change` edits the copy
  // and may give a text instead, when the rules as now loaded need no change
  // (shown, nothing sent). Gives true when the service took the change.
  function savePolicy(change, doneToast) {
    return exclusive(() => saveNow(change, doneToast));
  }

  async function saveNow(change, doneToast) {
    const api = getApi();
    if (!api) return false;
    const at = epoch;
    if (!policy) {
      toast(NOT_LOADED);
      return false;
    }
    const base = policy;
    const configuration = structuredClone(base.configuration);
    const unchanged = change(configuration);
    if (typeof unchanged === "string") {
      toast(unchanged);
      return false;
    }
    let reply;
    try {
      reply = await guarded(() => api.savePbxPolicy(base.version, configuration));
    } catch (e) {
      if (current(api, at)) {
        toast(e instanceof ApiError && e.status === 409
          ? CONFLICT : failText(e, "Could not save the call rules."));
        await loadPolicy(api, at);
      }
      return false;
    }
    if (!current(api, at)) return false;
    if (isObject(reply) && isObject(reply.configuration)) {
      policy = {
        version: reply.version !== undefined ? reply.version : base.version,
        configuration: reply.configuration,
      };
    } else {
      policy = {
        ...base,
        configuration,
        version: isObject(reply) && reply.version !== undefined ? reply.version : base.version,
      };
    }
    toast(doneToast);
    await loadPolicy(api, at);
    return true;
  }

  function renderHours() {
    const cfg = isObject(policy?.configuration) ? policy.configuration : {};
    const today = todayIn(cfg.timezone, clock.now());
    days = dayKey();
    watchDays();
    const closure = list(cfg.holidays).find((h) => covers(h, today));
    const mine = !!closure && closure.name === CLOSURE_NAME;
    const where = closedRoute(cfg.closedDestination);
    const box = $("adm-hours");

    if (cfg.scheduleEnabled !== true) {
      box.replaceChildren(
        el("div", { class: "adm-row" },
          el("b", {}, "Open as usual"),
          el("span", { class: "pill" }, "No out-of-hours routing")),
        el("p", { class: "muted" },
          "To close from the app, first turn on “Route calls differently outside business " +
          "hours” on the web (Phone system → Business hours & rules), so closed calls have " +
          "somewhere to go."));
      return;
    }

    const closureName = closure ? text(closure.name) || "Closure" : "";
    const pill = !closure ? el("span", { class: "pill ok" }, "Normal")
      : el("span", { class: "pill bad", title: mine ? CLOSURE_NAME : closureName },
        mine ? CLOSURE_NAME : closureName);
    const note = closure && !mine
      ? `“${closureName}” runs to ${text(closure.end)}. Change it on the web.`
      : `When closed, calls go to: ${where}.`;
    let button;
    if (!closure) {
      button = changeButton({ class: "danger", onclick: () => closeToday(cfg, where) },
        "Close for today");
    } else if (mine) {
      button = changeButton({ class: "primary", onclick: () => reopen() }, "Open again");
    } else {
      button = el("button", { type: "button", class: "secondary", disabled: "" },
        "Closed on the web");
    }
    box.replaceChildren(
      el("div", { class: "adm-row" },
        el("b", {}, closure ? "Closed today" : "Following business hours"), pill),
      el("p", { class: "muted" }, note),
      button);
  }

  // Both act on the date of the moment the change is sent, in the zone of the
  // rules as then loaded, and check those rules first: a card drawn before
  // midnight or before another change cannot close a day twice.
  async function closeToday(cfg, where) {
    const zone = has(cfg.timezone) ? String(cfg.timezone) : "local time";
    const yes = await ask("Close for today?",
      `New calls go to ${where} until you open again, or until midnight (${zone}). ` +
      "Calls in progress are not cut.", "Close now");
    if (!yes) return;
    await savePolicy((c) => {
      const today = todayIn(c.timezone, clock.now());
      const closure = list(c.holidays).find((h) => covers(h, today));
      if (closure) return `Already closed today (“${text(closure.name) || "Closure"}”).`;
      c.holidays = [...list(c.holidays), { name: CLOSURE_NAME, start: today, end: today }];
    }, "Closed. New calls go to your closed route.");
  }

  async function reopen() {
    const yes = await ask("Open again?", "New calls follow your normal business hours again.",
      "Open");
    if (!yes) return;
    await savePolicy((c) => {
      const today = todayIn(c.timezone, clock.now());
      const kept = list(c.holidays).filter((h) => !(covers(h, today) && h.name === CLOSURE_NAME));
      if (kept.length === list(c.holidays).length) return "Already open.";
      c.holidays = kept;
    }, "Open again.");
  }

  const blockRules = () => list(policy?.configuration?.numberRules)
    .filter((r) => isObject(r) && r.action === "BLOCK");

  function renderBlocked() {
    $("adm-block-form").hidden = false;
    const rules = blockRules();
    $("adm-blocked").replaceChildren(...(rules.length ? rules.map((rule) =>
      el("li", { class: "static" },
        el("div", { class: "who" },
          el("b", {}, text(rule.pattern)),
          el("small", {}, directionText(rule.direction))),
        changeButton({ class: "link", onclick: () => unblock(rule) }, "Unblock")))
      : [emptyRow("No blocked numbers")]));
  }

  async function block(event) {
    event.preventDefault();
    const input = $("adm-block-input");
    const pattern = toBlockPattern(input.value);
    if (!pattern) {
      toast(BAD_NUMBER);
      return;
    }
    if (blockRules().some((r) => r.pattern === pattern)) {
      toast(`${pattern} is already blocked.`);
      return;
    }
    const yes = await ask(`Block ${pattern}?`,
      "Calls from this number are refused straight away, for the whole account.", "Block");
    if (!yes) return;
    const saved = await savePolicy((c) => {
      if (list(c.numberRules).some((r) => isObject(r) && r.action === "BLOCK" && r.pattern === pattern)) {
        return `${pattern} is already blocked.`;
      }
      c.numberRules = [...list(c.numberRules), { direction: "INBOUND", action: "BLOCK", pattern }];
    }, `${pattern} is blocked.`);
    // The typed number stays until it is blocked (or was found blocked
    // meanwhile), so a refused save can be sent again.
    if (saved || blockRules().some((r) => r.pattern === pattern)) {
      if (toBlockPattern(input.value) === pattern) input.value = "";
    }
  }

  async function unblock(rule) {
    const pattern = text(rule.pattern);
    const yes = await ask(`Unblock ${pattern}?`, "Calls from this number are let through again.",
      "Unblock");
    if (!yes) return;
    await savePolicy((c) => {
      const kept = list(c.numberRules).filter((r) => !(isObject(r) && r.action === "BLOCK" &&
        r.pattern === rule.pattern && r.direction === rule.direction));
      if (kept.length === list(c.numberRules).length) return `${pattern} is not blocked.`;
      c.numberRules = kept;
    }, `${pattern} is unblocked.`);
  }

  // ---- Live lists ----

  async function loadLive() {
    const api = getApi();
    if (!api) return;
    const at = epoch;
    const [calls, team, paused] = await Promise.all([
      guarded(() => api.liveCalls())
        .catch((e) => new Failed(failText(e, "Could not load live calls."))),
      guarded(() => api.liveAgents())
        .catch((e) => new Failed(failText(e, "Could not load the team."))),
      guarded(() => api.pausedAgents()).then(list, () => []),
    ]);
    if (!current(api, at)) return;
    renderCalls(calls);
    renderTeam(team, paused);
  }

  const keyOf = (result, ...more) => JSON.stringify(result instanceof Failed
    ? ["failed", result.message] : ["ok", result ?? null, ...more]);

  function tickDurations(root) {
    for (const node of root.querySelectorAll("[data-since]")) {
      const t = Date.parse(node.getAttribute("data-since"));
      node.textContent = Number.isNaN(t) ? "" : dur((clock.now().getTime() - t) / 1000);
    }
  }

  function renderCalls(result) {
    const box = $("adm-calls");
    const key = keyOf(result);
    if (key === callsKey) {
      tickDurations(box);
      return;
    }
    callsKey = key;
    if (result instanceof Failed || !isObject(result)) {
      box.replaceChildren(emptyRow(result instanceof Failed && result.message
        ? result.message : "Could not load live calls."));
      return;
    }
    const rows = [];
    if (result.known === false) rows.push(emptyRow("The phone system did not answer just now."));
    for (const call of list(result.calls)) if (isObject(call)) rows.push(callRow(call));
    if (!rows.length) rows.push(emptyRow("No calls in progress"));
    box.replaceChildren(...rows);
  }

  function callRow(call) {
    const other = has(call.otherAgent) ? `${call.otherAgent} (ext ${text(call.otherParty)})`
      : has(call.otherParty) ? String(call.otherParty) : "—";
    const sub = el("small", {}, other);
    if (has(call.since)) sub.append(" · ", el("span", { "data-since": String(call.since) }));
    const actions = el("div", { class: "adm-actions" });
    const chip = (label, onclick) => changeButton({ class: "chip", onclick }, label);

    if (call.state !== "CONNECTED") {
      actions.append(el("small", { class: "muted" }, "Ringing"));
    } else if (has(call.monitorSessionId)) {
      const sid = call.monitorSessionId;
      const mode = has(call.monitorMode) ? String(call.monitorMode) : "LISTEN";
      const active = own(MODE_ACTIVE, mode) ? MODE_ACTIVE[mode] : mode;
      actions.append(el("span", { class: "pill warn" },
        `${active} · ext ${text(call.monitoredBy)}`));
      for (const m of MODES) {
        if (m === mode || !can(MODE_RIGHT[m])) continue;
        actions.append(chip(MODE_LABEL[m], () => switchMonitor(call, sid, m)));
      }
      actions.append(chip("Stop", () => act((api) => api.monitorStop(sid), "Stopped.")));
    } else {
      for (const m of MODES) {
        if (can(MODE_RIGHT[m])) actions.append(chip(MODE_LABEL[m], () => startMonitor(call, m)));
      }
    }
    const row = el("li", { class: "static adm-call" },
      el("div", { class: "who" },
        el("b", {}, `${text(call.agentName) || "Agent"} · ext ${text(call.extension)}`),
        sub),
      actions);
    tickDurations(row);
    return row;
  }

  // Joining is asked for whichever way it is reached: started, or switched to.
  const mayJoin = (call, mode) => mode !== "BARGE" || ask("Join the call?",
    `${text(call.agentName) || "The agent"} and the caller will both hear you.`, "Join");

  async function startMonitor(call, mode) {
    if (!(await mayJoin(call, mode))) return;
    await act((api) => api.monitorStart(call.sipId, mode),
      `${MODE_LABEL[mode]}: this phone will ring. Answer it to start.`);
  }

  async function switchMonitor(call, sid, mode) {
    if (!(await mayJoin(call, mode))) return;
    await act((api) => api.monitorMode(sid, mode), `Now ${MODE_ACTIVE[mode].toLowerCase()}.`);
  }

  // A live change runs after any change before it; its row stays off until
  // the live lists have been loaded again.
  function act(operation, doneToast) {
    return exclusive(async () => {
      const api = getApi();
      if (!api) return;
      const at = epoch;
      try {
        await guarded(() => operation(api));
        if (current(api, at)) toast(doneToast);
      } catch (e) {
        if (current(api, at)) toast(failText(e, "That did not work. Try again."));
      }
      if (current(api, at)) await loadLive();
    });
  }

  function renderTeam(result, paused) {
    const key = keyOf(result, paused);
    if (key === teamKey) return;
    teamKey = key;
    const box = $("adm-team");
    if (result instanceof Failed || !isObject(result)) {
      box.replaceChildren(emptyRow(result instanceof Failed && result.message
        ? result.message : "Could not load the team."));
      return;
    }
    const pausedBy = new Map();
    for (const p of paused) {
      if (isObject(p) && has(p.agentId) && !pausedBy.has(String(p.agentId))) {
        pausedBy.set(String(p.agentId), p);
      }
    }
    const api = getApi();
    const ownId = api?.session?.agentId;
    const isOwn = (a) => has(ownId) && has(a.id) && String(a.id) === String(ownId);
    const mayManage = isAdminRole(api?.session?.role);
    const agents = list(result.agents).filter(isObject);

    renderDisabled(agents.filter((a) => a.archived === true).sort(byName), mayManage);

    const people = agents
      .filter((a) => a.archived !== true && a.deactivated !== true)
      .map((a) => ({ a, st: stateOf(a.state) }))
      .sort((x, y) => x.st.rank - y.st.rank || byName(x.a, y.a));
    const canTake = people.filter(({ a }) => a.state !== "OFFLINE").length;
    $("adm-team-sum").textContent = people.length
      ? `${canTake} of ${people.length} can take calls` : "";

    if (!people.length) {
      box.replaceChildren(emptyRow("Nobody yet"));
      return;
    }
    box.replaceChildren(...people.map(({ a, st }) => {
      let stateText = st.label;
      const pause = has(a.id) ? pausedBy.get(String(a.id)) : undefined;
      if (a.state === "PAUSED" && pause) {
        stateText = `Away · ${text(pause.reasonLabel) || "no reason given"}` +
          (pause.autoPaused === true ? " (automatic)" : "");
      }
      return el("li", { class: "static" },
        el("span", { class: st.dot ? `dot ${st.dot}` : "dot" }),
        el("div", { class: "who" },
          el("b", {}, personName(a)),
          el("small", {}, (has(a.extension) ? `Ext ${a.extension} · ` : "") + stateText)),
        mayManage && !isOwn(a)
          ? changeButton({ class: "chip danger-chip", onclick: () => disable(a) }, "Disable")
          : null);
    }));
  }

  const personName = (a) => text(a.name) || `Ext ${text(a.extension)}`;

  function renderDisabled(disabled, mayManage) {
    $("adm-disabled-head").hidden = disabled.length === 0;
    $("adm-disabled").replaceChildren(...disabled.map((a) =>
      el("li", { class: "static" },
        el("span", { class: "dot off" }),
        el("div", { class: "who" },
          el("b", {}, personName(a)),
          el("small", {}, (has(a.extension) ? `Ext ${a.extension} · ` : "") + "Disabled")),
        mayManage
          ? changeButton({ class: "chip", onclick: () => restore(a) }, "Restore")
          : null)));
  }

  async function disable(agent) {
    const name = personName(agent);
    const onCall = agent.state === "ON_CALL" || agent.state === "RINGING";
    const yes = await ask(`Disable ${name}?`,
      "They stop signing in and taking calls, and their seat is freed. Their calls and " +
      "recordings stay. You can restore them later." +
      (onCall ? " They are on a call right now." : ""), "Disable");
    if (!yes) return;
    await act((api) => api.archiveAgent(agent.id), `${name} can no longer sign in or take calls.`);
  }

  async function restore(agent) {
    const name = personName(agent);
    const yes = await ask(`Restore ${name}?`, "They can sign in and take calls again.", "Restore");
    if (!yes) return;
    await act((api) => api.unarchiveAgent(agent.id), `${name} is restored.`);
  }

  // ---- Panel lifecycle ----

  function loadSlow() {
    const api = getApi();
    if (!api) return Promise.resolve();
    const at = epoch;
    days = dayKey();
    return Promise.all([loadBalance(api, at), loadToday(api, at), loadPolicy(api, at)]);
  }

  // The account's date (hours card) and the local date (today card), as the
  // cards were last loaded for.
  function dayKey() {
    const now = clock.now();
    return `${todayIn(policy?.configuration?.timezone, now)} ${todayIn(undefined, now)}`;
  }

  // While the tab is open, the cards load again when either date changes.
  function watchDays() {
    clock.clear(dayTimer);
    dayTimer = null;
    if (timer === null) return;
    const now = clock.now();
    const wait = Math.min(msToNextDay(policy?.configuration?.timezone, now),
      msToNextDay(undefined, now), DAY_CHECK_MAX_MS);
    dayTimer = clock.set(() => {
      dayTimer = null;
      if (dayKey() !== days) loadSlow();
      watchDays();
    }, Math.max(0, wait) + DAY_SLACK_MS);
  }

  function close() {
    if (timer !== null) clock.clear(timer);
    timer = null;
    clock.clear(dayTimer);
    dayTimer = null;
  }

  function open() {
    close();
    timer = clock.every(() => {
      if (!document.hidden) loadLive();
    }, LIVE_EVERY_MS);
    loadSlow();
    loadLive();
    watchDays();
  }

  function reset() {
    close();
    epoch += 1;
    busy = 0;
    queue = Promise.resolve();
    rights = null;
    policy = null;
    callsKey = null;
    teamKey = null;
    $("tab-btn-admin").hidden = true;
    // Nothing of the previous user stays on screen.
    for (const id of ["adm-balance", "adm-today", "adm-hours", "adm-calls", "adm-team",
      "adm-disabled", "adm-blocked"]) $(id).replaceChildren();
    $("adm-team-sum").textContent = "";
    $("adm-disabled-head").hidden = true;
    $("adm-block-form").hidden = true;
  }

  async function detect() {
    const api = getApi();
    reset();
    if (!api) return false;
    const at = epoch;
    let entries = null;
    try {
      entries = await guarded(() => api.rolePermissions());
    } catch (_) {
      entries = null;
    }
    if (!current(api, at) || !Array.isArray(entries)) return false;
    const role = text(api.session?.role);
    const valid = entries.filter((e) => isObject(e) && typeof e.role === "string");
    const entry = valid.find((e) => e.role === role) ??
      valid.find((e) => e.role.toLowerCase() === role.toLowerCase());
    rights = entry && isObject(entry.rights) ? entry.rights : null;
    const show = isAdminRole(role) || (rights !== null && rights.VIEW_WALLBOARD === true);
    $("tab-btn-admin").hidden = !show;
    return show;
  }

  $("adm-block-form").addEventListener("submit", block);
  $("adm-refresh").addEventListener("click", () => {
    loadSlow();
    loadLive();
  });

  return { detect, reset, open, close };
}
