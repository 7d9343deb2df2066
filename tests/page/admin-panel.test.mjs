// The admin panel in the real page, against a fake service answered here.
// Each test makes its own panel on the page's Admin elements with recording
// helpers (toasts, questions, the guard), and a real backend client over the
// real bridge.
import { test, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { openPage, sleep, until } from "./kit/harness.mjs";
import { FakeService, SESSION } from "./kit/service.mjs";
import { manualClock } from "./kit/clock.mjs";

// Nobody is signed in: the page starts on the sign-in screen, and the
// tests' panels make every request.
const service = new FakeService();
await service.install();
const page = await openPage();
after(async () => {
  await page.eval(() => window.__t?.admin.reset());
  await page.close();
});

const RECORD = { ...SESSION, refreshToken: "", role: "ORG_ADMIN", agentId: "me", orgId: "org1" };

// ---- The service's answers ----------------------------------------------

const ROUTES = [
  ["permissions", "GET", /\/agent-state\/permissions$/],
  ["balance", "GET", /^\/api\/airtime\/balance\//],
  ["recent", "GET", /^\/api\/calls\/in-org\//],
  ["policy", "GET", /\/pbx\/policy$/],
  ["savePolicy", "PUT", /\/pbx\/policy$/],
  ["liveCalls", "GET", /\/live\/calls$/],
  ["liveAgents", "GET", /\/live\/agents$/],
  ["paused", "GET", /\/agent-state\/paused$/],
  ["monitorStart", "POST", /\/monitoring\/start$/],
  ["monitorMode", "POST", /\/monitoring\/[^/]+\/mode$/],
  ["monitorStop", "DELETE", /\/monitoring\/[^/]+$/],
  ["archive", "PATCH", /\/archive$/],
  ["unarchive", "PATCH", /\/unarchive$/],
];

function defaults() {
  return {
    permissions: [{ role: "ORG_ADMIN", version: 1, rights: { VIEW_WALLBOARD: true, MONITOR_LISTEN: true, MONITOR_WHISPER: true, MONITOR_BARGE: true } }],
    balance: 2467.83,
    recent: { content: [] },
    policy: {
      version: 4,
      configuration: {
        timezone: "Africa/Nairobi", scheduleEnabled: true, closedDestination: { type: "VOICEMAIL", value: "1001" },
        holidays: [], numberRules: [], recording: "DEFAULT", businessHours: [{ day: "MON", open: "08:00" }],
      },
    },
    liveCalls: { known: true, calls: [] },
    liveAgents: { agents: [] },
    paused: [],
  };
}

const svc = {
  data: defaults(),
  fail: {},   // route -> [status, body]
  hold: {},   // route -> promise that holds the reply back
  log: [],
  reset() {
    this.data = defaults();
    this.fail = {};
    this.hold = {};
    this.log = [];
  },
  sent(route) {
    return this.log.filter((r) => r.route === route);
  },
};

service.answerAll(async (req) => {
  const path = req.path.split("?")[0];
  const hit = ROUTES.find(([, m, re]) => m === req.method && re.test(path));
  const route = hit ? hit[0] : "unknown";
  svc.log.push({ route, path: req.path, body: req.json === null ? null : JSON.parse(req.json) });
  if (svc.hold[route]) await svc.hold[route];
  if (svc.fail[route]) {
    const [status, body = ""] = svc.fail[route];
    return { status, body: typeof body === "string" ? body : JSON.stringify(body) };
  }
  if (route === "savePolicy") {
    const body = JSON.parse(req.json);
    svc.data.policy = { version: body.version + 1, configuration: body.configuration };
    return { status: 200, body: JSON.stringify(svc.data.policy) };
  }
  if (route === "unknown" || !(route in svc.data)) return { status: 200, body: "{}" };
  return { status: 200, body: JSON.stringify(svc.data[route]) };
});

// Holds `route` until the returned function is called.
function holdRoute(route) {
  let release;
  svc.hold[route] = new Promise((r) => (release = r));
  return () => {
    delete svc.hold[route];
    release();
  };
}

// ---- The panel in the page -----------------------------------------------

// Makes a fresh panel for `record`. window.__t holds what the helpers saw:
// toasts, questions (answered from t.answers, else t.answer) and sign-outs.
async function makePanel(record = RECORD) {
  await page.eval(async (rec) => {
    const { Api } = await import("./api.js");
    const { createAdmin } = await import("./admin.js");
    if (window.__t) window.__t.admin.reset();
    // Fresh copies of the elements that carry listeners, so only this panel answers them.
    for (const id of ["adm-block-form", "adm-refresh"]) {
      const old = document.getElementById(id);
      old.replaceWith(old.cloneNode(true));
    }
    const t = { toasts: [], asks: [], answer: true, answers: [], signOuts: 0, api: new Api(rec) };
    const $ = (id) => document.getElementById(id);
    const el = (tag, attrs, ...children) => {
      const e = document.createElement(tag);
      for (const [k, v] of Object.entries(attrs || {})) {
        if (k === "class") e.className = v;
        else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
        else e.setAttribute(k, v);
      }
      for (const c of children) if (c !== null && c !== undefined) e.append(c);
      return e;
    };
    const dur = (s) => {
      const n = Math.max(0, Math.floor(s));
      return `${Math.floor(n / 60)}:${String(n % 60).padStart(2, "0")}`;
    };
    const guarded = async (op) => {
      try {
        return await op();
      } catch (e) {
        if (e.status !== 401) throw e;
        t.signOuts++;
        t.api = null;
        t.admin.reset();
        return undefined;
      }
    };
    const ask = async (title, body, ok) => {
      t.asks.push([title, body, ok]);
      return t.answers.length ? t.answers.shift() : t.answer;
    };
    t.admin = createAdmin({ $, el, toast: (m) => t.toasts.push(m), guarded, ask, dur, getApi: () => t.api });
    // What a list or box shows, row by row.
    t.rows = (id) => [...$(id).children].map((row) => ({
      cls: row.className,
      dot: row.querySelector(".dot")?.className,
      title: row.querySelector("b")?.textContent,
      sub: row.querySelector("small")?.textContent,
      pill: row.querySelector(".pill") ? `${row.querySelector(".pill").className}: ${row.querySelector(".pill").textContent}` : undefined,
      buttons: [...row.querySelectorAll("button")].map((b) => b.textContent),
      text: row.textContent,
    }));
    t.card = (id) => [...$(id).children].map((c) => `${c.tagName.toLowerCase()}${c.className ? "." + c.className : ""}: ${c.textContent}`);
    t.click = (id, label) => {
      const b = [...$(id).querySelectorAll("button")].find((x) => x.textContent === label);
      if (!b) throw new Error(`no button ${label} in ${id}`);
      b.click();
    };
    window.__t = t;
  }, record);
}

const run = (fn, ...args) => page.eval(fn, ...args);
const toasts = () => run(() => window.__t.toasts);
// Clicks a button once the change before it has settled: until the lists are
// loaded again the panel keeps its change buttons off.
async function clickWhenOn(id, label) {
  await page.waitFor((i, l) => [...document.getElementById(i).querySelectorAll("button")].some((b) => b.textContent === l && !b.disabled), 5000, id, label);
  await run((i, l) => window.__t.click(i, l), id, label);
}

// Opens the panel and waits for the cards and live lists.
async function openPanel() {
  await run(() => window.__t.admin.open());
  await page.waitFor(() => ["adm-balance", "adm-today", "adm-hours", "adm-calls", "adm-team"]
    .every((id) => document.getElementById(id).children.length > 0));
}

beforeEach(async () => {
  svc.reset();
  await makePanel();
});

// ---- Who sees the tab ------------------------------------------------------

test("detect shows the tab to admin roles and to holders of VIEW_WALLBOARD, using the role's own rights", async () => {
  const L = "MONITOR_LISTEN", W = "MONITOR_WHISPER", B = "MONITOR_BARGE";
  const cases = [
    // role, permissions reply (or [status] for a failure), tab shown, chips offered on a live call
    ["ORG_ADMIN", [{ role: "org_admin", rights: { [L]: true } }], true, ["Listen"]],
    ["ORG_ADMIN", [{ role: "Org_Admin", rights: { [W]: true } }, { role: "ORG_ADMIN", rights: { [B]: true } }], true, ["Join"]],
    ["ORG_ADMIN", [{ role: "AGENT", rights: {} }], true, ["Listen", "Whisper", "Join"]],
    ["ORG_ADMIN", [], true, ["Listen", "Whisper", "Join"]],
    ["ORG_ADMIN", [{ role: "ORG_ADMIN" }], true, ["Listen", "Whisper", "Join"]],
    ["shift supervisor", [{ role: "x", rights: {} }], true, ["Listen", "Whisper", "Join"]],
    ["OWNER", [{ role: "OWNER", rights: { [L]: true, [W]: "true", [B]: 1 } }], true, ["Listen"]],
    ["Team Manager", [], true, ["Listen", "Whisper", "Join"]],
    ["ORG_ADMIN", [403], false, null],
    ["ORG_ADMIN", [500], false, null],
    ["ORG_ADMIN", { role: "ORG_ADMIN" }, false, null],
    ["ORG_ADMIN", "", false, null],
    ["AGENT", [{ role: "AGENT", rights: { VIEW_WALLBOARD: true, [L]: true } }], true, ["Listen"]],
    ["agent", [{ role: "AGENT", rights: { VIEW_WALLBOARD: true } }], true, []],
    ["AGENT", [{ role: "AGENT", rights: { VIEW_WALLBOARD: "yes" } }], false, null],
    ["AGENT", [{ role: "AGENT", rights: { VIEW_WALLBOARD: false } }], false, null],
    ["", [{ role: "", rights: { VIEW_WALLBOARD: true } }], true, []],
    ["AGENT", [], false, null],
  ];
  for (const [role, reply, shown, chips] of cases) {
    svc.reset();
    if (Array.isArray(reply) && typeof reply[0] === "number") svc.fail.permissions = [reply[0]];
    else svc.data.permissions = reply;
    svc.data.liveCalls = { known: true, calls: [{ agentName: "A", extension: "1002", sipId: "1002", state: "CONNECTED" }] };
    await makePanel({ ...RECORD, role });
    await run(() => { document.getElementById("tab-btn-admin").hidden = false; });
    const got = await run(async () => {
      const shown = await window.__t.admin.detect();
      return { shown, hidden: document.getElementById("tab-btn-admin").hidden };
    });
    const what = `${role} ${JSON.stringify(reply)}`;
    assert.deepEqual(got, { shown, hidden: !shown }, what);
    if (!shown) continue;
    await openPanel();
    const [row] = await run(() => window.__t.rows("adm-calls"));
    assert.deepEqual(row.buttons, chips, what);
  }
});

test("an agent with VIEW_WALLBOARD sees the team but may not disable or restore anyone", async () => {
  svc.data.permissions = [{ role: "AGENT", rights: { VIEW_WALLBOARD: true } }];
  svc.data.liveAgents = { agents: [
    { id: "a1", name: "Ann", extension: "1002", state: "AVAILABLE" },
    { id: "a2", name: "Bo", extension: "1003", state: "OFFLINE", archived: true },
  ] };
  await makePanel({ ...RECORD, role: "AGENT" });
  assert.equal(await run(() => window.__t.admin.detect()), true);
  await openPanel();
  const r = await run(() => ({ team: window.__t.rows("adm-team"), disabled: window.__t.rows("adm-disabled") }));
  assert.deepEqual(r.team.map((x) => [x.title, x.buttons]), [["Ann", []]]);
  assert.deepEqual(r.disabled.map((x) => [x.title, x.sub, x.buttons]), [["Bo", "Ext 1003 · Disabled", []]]);
});

test("reset hides the tab, stops the refresh and leaves nothing of the last user on screen", async (t) => {
  svc.data.liveAgents = { agents: [{ id: "a1", name: "Ann", extension: "1002", state: "AVAILABLE" }] };
  svc.data.policy.configuration.numberRules = [{ direction: "INBOUND", action: "BLOCK", pattern: "+2547" }];
  const clock = await manualClock(page, "./admin.js");
  t.after(() => clock.restore());
  assert.equal(await run(() => window.__t.admin.detect()), true);
  await openPanel();
  await page.waitFor(() => !document.getElementById("adm-block-form").hidden);
  const r = await run(() => {
    window.__t.admin.reset();
    const $ = (id) => document.getElementById(id);
    return {
      tab: $("tab-btn-admin").hidden,
      form: $("adm-block-form").hidden,
      head: $("adm-disabled-head").hidden,
      sum: $("adm-team-sum").textContent,
      filled: ["adm-balance", "adm-today", "adm-hours", "adm-calls", "adm-team", "adm-disabled", "adm-blocked"]
        .filter((id) => $(id).children.length > 0),
    };
  });
  assert.deepEqual(r, { tab: true, form: true, head: true, sum: "", filled: [] });
  const before = svc.log.length;
  await clock.advance(60000);
  // Requests reach the service in order: one sent now arrives after any the
  // panel would have sent.
  await run(async () => { await window.__t.api.liveCalls(); return true; });
  assert.deepEqual(svc.log.slice(before).map((r) => r.route), ["liveCalls"]);
});

// ---- Cards -------------------------------------------------------------------

test("the balance card reads every form of balance reply", async () => {
  // English figures with thousands grouped, also when the web view runs in
  // the C/POSIX locale (as under the test runner), whose format has none.
  const locale = await run(() => new Intl.NumberFormat().resolvedOptions().locale);
  assert.match(locale, /^en/);
  const group = (s) => s;
  const NA = ["small: Airtime", "b: —", "small: Not available"];
  const card = (amount, note, warn) => ["small: Airtime", `b: KES ${group(amount)}`, `small${warn ? ".warn" : ""}: ${note}`];
  const OUT = "Out of airtime: calls out will fail", LOW = "Running low: top up on the web", OK = "Top up on the web";
  const cases = [
    [0, card("0.00", OUT, true)],
    [-12.5, card("-12.50", OUT, true)],
    [{ balance: "499.5" }, card("499.50", LOW, true)],
    [{ balance: 500 }, card("500.00", OK, false)],
    [{ balance: 2467.83 }, card("2,467.83", OK, false)],
    [1234567.891, card("1,234,567.89", OK, false)],
    [{ currentBalance: 2467.83 }, card("2,467.83", OK, false)],
    [{ balance: null, currentBalance: "  75 " }, card("75.00", LOW, true)],
    [{ balance: null, currentBalance: null, amount: 900 }, card("900.00", OK, false)],
    [{ amount: null }, card("0.00", OUT, true)],
    [{ amount: "" }, card("0.00", OUT, true)],
    [{ balance: 10, currentBalance: 9000 }, card("10.00", LOW, true)],
    [{}, NA],
    [{ balance: null }, NA],
    [{ balance: "abc" }, NA],
    [{ balance: "1e400" }, NA],
    [{ balance: "Infinity" }, NA],
    [{ balance: {} }, NA],
    ["2467.83", NA],
    ["", NA],
    [[500], NA],
    [null, NA],
  ];
  for (const [reply, want] of cases) {
    svc.reset();
    svc.data.balance = reply;
    await makePanel();
    await openPanel();
    assert.deepEqual(await run(() => window.__t.card("adm-balance")), want, JSON.stringify(reply));
  }
  for (const fail of [[500, { message: "Ledger down." }], [403], [404]]) {
    svc.reset();
    svc.fail.balance = fail;
    await makePanel();
    await openPanel();
    assert.deepEqual(await run(() => window.__t.card("adm-balance")), NA, JSON.stringify(fail));
  }
});

test("the today card counts the calls of the local day and the missed ones among them", async () => {
  const now = new Date();
  const at = (dayOffset, h, m, s = 0) => new Date(now.getFullYear(), now.getMonth(), now.getDate() + dayOffset, h, m, s).toISOString();
  const call = (startTime, status, disposition) => ({ startTime, status, disposition });
  const cases = [
    [[], "0 calls", "small: 0 answered · 0 missed"],
    [[call(at(0, 12, 0), "ANSWERED")], "1 call", "small: 1 answered · 0 missed"],
    [[call(at(-1, 23, 59, 59), "ANSWERED"), call(at(1, 0, 0, 1), "ANSWERED"), call("not a date", "ANSWERED"), { status: "MISSED" }], "0 calls", "small: 0 answered · 0 missed"],
    [[
      call(at(0, 0, 0, 1), "MISSED"),
      call(at(0, 23, 59, 59), "ANSWERED", "NO ANSWER"),
      call(at(0, 9, 0), "COMPLETED", "no_answer"),
      call(at(0, 9, 5), "Abandoned"),
      call(at(0, 10, 0), "ANSWERED", "ANSWERED"),
      call(at(0, 10, 5), "NOANSWER"),
      call(at(0, 11, 0), "NO  ANSWER"),
      call(at(-1, 12, 0), "MISSED"),
    ], "7 calls", "small.warn: 2 answered · 5 missed"],
  ];
  for (const [calls, count, note] of cases) {
    svc.reset();
    svc.data.recent = { content: calls };
    await makePanel();
    await openPanel();
    assert.deepEqual(await run(() => window.__t.card("adm-today")), ["small: Today", `b: ${count}`, note], count);
    assert.deepEqual(svc.sent("recent").map((r) => r.path), ["/api/calls/in-org/org1?page=0&size=200"]);
  }
  svc.reset();
  svc.fail.recent = [503];
  await makePanel();
  await openPanel();
  assert.deepEqual(await run(() => window.__t.card("adm-today")), ["small: Today", "b: —", "small: Not available"]);
});

// ---- Opening hours -----------------------------------------------------------

// A time zone whose date differs from the page's local date right now.
async function otherZone() {
  const r = await run(async () => {
    const { todayIn } = await import("./admin.js");
    const local = todayIn();
    const zone = ["Pacific/Kiritimati", "Etc/GMT+12", "Pacific/Pago_Pago", "Pacific/Tongatapu"].find((z) => todayIn(z) !== local);
    return { zone, date: todayIn(zone), local };
  });
  assert.ok(r.zone, "no time zone with another date found");
  return r;
}

test("todayIn gives the date in the account's zone, falling back to the local one", async () => {
  const r = await run(async () => {
    const { todayIn } = await import("./admin.js");
    const at = new Date("2024-03-01T22:30:00Z");
    return ["Africa/Nairobi", "America/Los_Angeles", "Pacific/Kiritimati", "Etc/GMT+12", "UTC", "Not/AZone", "", undefined, 42]
      .map((z) => todayIn(z, at)).concat([todayIn(undefined, at) === todayIn("Invalid zone", at)]);
  });
  const local = r[7];
  assert.deepEqual(r, ["2024-03-02", "2024-03-01", "2024-03-02", "2024-03-01", "2024-03-01", local, local, local, local, true]);
  assert.match(local, /^\d{4}-\d\d-\d\d$/);
});

test("at midnight in the account's zone the cards are drawn again, and a close confirmed after it is for the new day", async () => {
  // The panel's clock is set to shortly before the zone's next midnight and
  // runs on in real time from there.
  const local = await run(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
  const { zone: other } = await otherZone();
  for (const zone of [other, local]) {
    svc.reset();
    const setup = await run(async (z) => {
      const { clock, todayIn } = await import("./admin.js");
      // The first instant of the next day in the zone, found to the millisecond.
      const start = Date.now() + 2000;
      let lo = start, hi = start;
      while (todayIn(z, new Date(hi)) === todayIn(z, new Date(start))) hi += 3600000;
      while (hi - lo > 1) {
        const mid = Math.floor((lo + hi) / 2);
        if (todayIn(z, new Date(mid)) === todayIn(z, new Date(start))) lo = mid; else hi = mid;
      }
      const offset = hi - 2000 - Date.now();
      clock.now = () => new Date(Date.now() + offset);
      const d = new Date(hi);
      return {
        before: todayIn(z, new Date(lo)), after: todayIn(z, d),
        // Two calls at noon of the local day before, one just after midnight.
        calls: [
          new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1, 12, 0).toISOString(),
          new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1, 12, 5).toISOString(),
          new Date(hi + 100).toISOString(),
        ],
      };
    }, zone);
    try {
      svc.data.policy.configuration.timezone = zone;
      svc.data.recent = { content: setup.calls.map((startTime) => ({ startTime, status: "ANSWERED" })) };
      await makePanel();
      await run(() => { window.__t.answers = [new Promise((r) => { window.__t.yes = () => r(true); })]; });
      await openPanel();
      const todayBefore = await run(() => window.__t.card("adm-today")[1]);
      await run(() => window.__t.click("adm-hours", "Close for today"));
      // The question is still open at midnight; the cards load again.
      await until(() => svc.sent("policy").length === 2 && svc.sent("recent").length === 2);
      if (zone === local) {
        assert.equal(todayBefore, "b: 2 calls");
        await page.waitFor(() => window.__t.card("adm-today")[1] === "b: 1 call");
      }
      await run(() => window.__t.yes());
      await page.waitFor(() => window.__t.toasts.length === 1);
      const holidays = svc.sent("savePolicy")[0].body.configuration.holidays;
      assert.notEqual(setup.before, setup.after);
      assert.deepEqual(holidays, [{ name: "Closed from the app", start: setup.after, end: setup.after }], zone);
    } finally {
      await run(async () => { (await import("./admin.js")).clock.now = () => new Date(); });
    }
  }
});

test("without out-of-hours routing the hours card offers no button, even with a closure today", async () => {
  for (const scheduleEnabled of [false, undefined, "true"]) {
    svc.reset();
    Object.assign(svc.data.policy.configuration, {
      scheduleEnabled, timezone: "UTC", holidays: [{ name: "Closed from the app", start: "2000-01-01", end: "2999-12-31" }],
    });
    await makePanel();
    await openPanel();
    const r = await run(() => ({
      rows: window.__t.card("adm-hours"),
      buttons: document.querySelectorAll("#adm-hours button").length,
    }));
    assert.deepEqual(r, {
      rows: [
        "div.adm-row: Open as usualNo out-of-hours routing",
        "p.muted: To close from the app, first turn on “Route calls differently outside business hours” on the web " +
          "(Phone system → Business hours & rules), so closed calls have somewhere to go.",
      ],
      buttons: 0,
    }, String(scheduleEnabled));
    assert.equal(await run(() => document.querySelector("#adm-hours .pill").className), "pill");
  }
});

test("closing for today adds a one-day closure dated in the account's zone and keeps every other field", async () => {
  const { zone, date, local } = await otherZone();
  Object.assign(svc.data.policy.configuration, {
    timezone: zone,
    closedDestination: { type: "RING_GROUP", value: 7 },
    holidays: [{ name: "Closed from the app", start: local, end: local }, { name: "Later", start: "2999-01-01", end: "2999-01-02" }],
  });
  await openPanel();
  const before = await run(() => window.__t.card("adm-hours"));
  assert.deepEqual(before, [
    "div.adm-row: Following business hoursNormal",
    "p.muted: When closed, calls go to: ring group 7.",
    "button.danger: Close for today",
  ]);
  await run(() => window.__t.click("adm-hours", "Close for today"));
  await page.waitFor(() => window.__t.toasts.length > 0);
  assert.deepEqual(await run(() => window.__t.asks), [[
    "Close for today?",
    `New calls go to ring group 7 until you open again, or until midnight (${zone}). Calls in progress are not cut.`,
    "Close now",
  ]]);
  assert.deepEqual(await toasts(), ["Closed. New calls go to your closed route."]);
  const [save] = svc.sent("savePolicy");
  assert.equal(save.body.version, 4);
  assert.deepEqual(save.body.configuration, {
    ...defaults().policy.configuration,
    timezone: zone,
    closedDestination: { type: "RING_GROUP", value: 7 },
    holidays: [
      { name: "Closed from the app", start: local, end: local },
      { name: "Later", start: "2999-01-01", end: "2999-01-02" },
      { name: "Closed from the app", start: date, end: date },
    ],
  });
  // Reloaded after the save: the card shows what the service now holds.
  await page.waitFor(() => document.querySelector("#adm-hours button")?.textContent === "Open again");
  assert.equal(svc.sent("policy").length, 2);
  assert.deepEqual(await run(() => window.__t.card("adm-hours")), [
    "div.adm-row: Closed todayClosed from the app",
    "p.muted: When closed, calls go to: ring group 7.",
    "button.primary: Open again",
  ]);
  assert.equal(await run(() => document.querySelector("#adm-hours .pill").className), "pill bad");
});

test("declining the question changes nothing; without a zone the question says local time", async () => {
  Object.assign(svc.data.policy.configuration, { timezone: "", closedDestination: null });
  await run(() => { window.__t.answer = false; });
  await openPanel();
  assert.equal(await run(() => document.querySelector("#adm-hours p").textContent), "When closed, calls go to: not set.");
  await run(() => window.__t.click("adm-hours", "Close for today"));
  await sleep(300);
  assert.deepEqual(await run(() => window.__t.asks.map((a) => a[1])), [
    "New calls go to not set until you open again, or until midnight (local time). Calls in progress are not cut.",
  ]);
  assert.deepEqual(svc.sent("savePolicy"), []);
});

test("opening again removes only the panel's closures that cover today", async () => {
  const { zone, date } = await otherZone();
  const mine = (start, end) => ({ name: "Closed from the app", start, end });
  Object.assign(svc.data.policy.configuration, {
    timezone: zone,
    holidays: [mine(date, date), mine("2000-01-01", "2000-01-01"), { name: "Public holiday", start: "2000-01-01", end: "2999-01-01" }, mine("1999-01-01", "2999-01-01"), mine("2999-05-05", "2999-05-05")],
  });
  await openPanel();
  assert.deepEqual(await run(() => window.__t.card("adm-hours")), [
    "div.adm-row: Closed todayClosed from the app",
    "p.muted: When closed, calls go to: voicemail 1001.",
    "button.primary: Open again",
  ]);
  await run(() => window.__t.click("adm-hours", "Open again"));
  await page.waitFor(() => window.__t.toasts.length > 0);
  assert.deepEqual(await run(() => window.__t.asks), [["Open again?", "New calls follow your normal business hours again.", "Open"]]);
  assert.deepEqual(await toasts(), ["Open again."]);
  assert.deepEqual(svc.sent("savePolicy")[0].body.configuration.holidays, [
    mine("2000-01-01", "2000-01-01"), { name: "Public holiday", start: "2000-01-01", end: "2999-01-01" }, mine("2999-05-05", "2999-05-05"),
  ]);
  // The public holiday still covers today: it now shows as a closure made elsewhere.
  await page.waitFor(() => document.querySelector("#adm-hours button")?.textContent === "Closed on the web");
});

test("a closure made elsewhere shows its name and end, with a disabled button", async () => {
  const { zone, date } = await otherZone();
  for (const [name, pill] of [["Staff party", "Staff party"], ["", "Closure"], [undefined, "Closure"]]) {
    svc.reset();
    Object.assign(svc.data.policy.configuration, {
      timezone: zone, holidays: [{ name: "Old", start: "2000-01-01", end: "2000-01-02" }, { name, start: date, end: "2999-12-31" }, { name: "Second", start: date, end: date }],
    });
    await makePanel();
    await openPanel();
    const r = await run(() => ({ card: window.__t.card("adm-hours"), disabled: document.querySelector("#adm-hours button").disabled }));
    assert.deepEqual(r, {
      card: ["div.adm-row: Closed today" + pill, `p.muted: “${pill}” runs to 2999-12-31. Change it on the web.`, "button.secondary: Closed on the web"],
      disabled: true,
    });
  }
});

test("a policy that cannot be loaded leaves the hours box with the reason and hides the block form", async () => {
  const cases = [
    [[403], "Your account is not allowed to do that."],
    [[500, { error_message: "Rules service down." }], "Rules service down."],
    [[503], "The server is having trouble. Try again shortly."],
    [[200, ""], "Could not load the call rules."],
    [[200, { version: 3 }], "Could not load the call rules."],
  ];
  for (const [fail, message] of cases) {
    svc.reset();
    svc.fail.policy = fail;
    await makePanel();
    await openPanel();
    const r = await run(() => ({
      hours: window.__t.card("adm-hours"),
      blocked: document.getElementById("adm-blocked").children.length,
      form: document.getElementById("adm-block-form").hidden,
    }));
    assert.deepEqual(r, { hours: [`p.muted: ${message}`], blocked: 0, form: true }, JSON.stringify(fail));
  }
});

// ---- Blocked numbers ---------------------------------------------------------

test("typed numbers become block patterns", async () => {
  const cases = [
    ["0712 345 678", "+254712345678"],
    ["(0712) 345-678", "+254712345678"],
    ["0712.345.678", "+254712345678"],
    [" 254712345678 ", "+254712345678"],
    ["+254 712 345 678", "+254712345678"],
    ["+2547*", "+2547*"],
    ["+1234", "+1234"],
    ["+123456789012345", "+123456789012345"],
    ["+123456789012345*", "+123456789012345*"],
    ["+123", null],
    ["+1234567890123456", null],
    ["0712*", null],
    ["07123*", null],
    ["071234567", null],
    ["07123456789", null],
    ["2547123456789", null],
    ["+2547**", null],
    ["+25*47", null],
    ["712345678", null],
    ["+254 7l2", null],
    ["", null],
    ["++254712345678", null],
    ["+٢٥٤٧١٢٣٤٥", null],
  ];
  const got = await run(async (inputs) => {
    const { toBlockPattern } = await import("./admin.js");
    return inputs.map(toBlockPattern);
  }, cases.map((c) => c[0]));
  assert.deepEqual(got.map((g, i) => [cases[i][0], g]), cases);
});

test("blocking asks, appends an incoming rule and empties the input; bad or known numbers only get a notice", async () => {
  svc.data.policy.configuration.numberRules = [
    { direction: "OUTBOUND", action: "BLOCK", pattern: "+254700000002" },
    { direction: "INBOUND", action: "ALLOW", pattern: "+254700000003" },
  ];
  await openPanel();
  await page.waitFor(() => !document.getElementById("adm-block-form").hidden);
  const submit = (value) => run((v) => {
    document.getElementById("adm-block-input").value = v;
    document.getElementById("adm-block-form").requestSubmit();
  }, value);

  await submit("0700 000 002");
  await submit("07x");
  await sleep(200);
  assert.deepEqual(await toasts(), [
    "+254700000002 is already blocked.",
    "Enter a full number, such as 0712 345 678 or +254712345678. End with * to block a prefix.",
  ]);
  assert.deepEqual(await run(() => window.__t.asks), []);

  await run(() => { window.__t.answer = false; });
  await submit("0700 000 003");
  await sleep(200);
  assert.equal(await run(() => document.getElementById("adm-block-input").value), "0700 000 003");
  assert.deepEqual(svc.sent("savePolicy"), []);

  await run(() => { window.__t.answer = true; });
  await submit("0700 000 003");
  await page.waitFor(() => window.__t.toasts.length === 3 && document.getElementById("adm-block-input").value === "");
  assert.deepEqual(await run(() => window.__t.asks.at(-1)), [
    "Block +254700000003?", "Calls from this number are refused straight away, for the whole account.", "Block",
  ]);
  assert.equal((await toasts())[2], "+254700000003 is blocked.");
  const [save] = svc.sent("savePolicy");
  assert.deepEqual(save.body.configuration.numberRules, [
    { direction: "OUTBOUND", action: "BLOCK", pattern: "+254700000002" },
    { direction: "INBOUND", action: "ALLOW", pattern: "+254700000003" },
    { direction: "INBOUND", action: "BLOCK", pattern: "+254700000003" },
  ]);
  await page.waitFor(() => document.getElementById("adm-blocked").children.length === 2);
  assert.deepEqual(await run(() => window.__t.rows("adm-blocked").map((r) => [r.cls, r.title, r.sub, r.buttons])), [
    ["static", "+254700000002", "Outgoing", ["Unblock"]],
    ["static", "+254700000003", "Incoming", ["Unblock"]],
  ]);
});

test("unblocking removes only the rule with the same pattern and direction", async () => {
  const rules = [
    { direction: "INBOUND", action: "BLOCK", pattern: "+2547*" },
    { direction: "OUTBOUND", action: "BLOCK", pattern: "+2547*" },
    { direction: "BOTH", action: "BLOCK", pattern: "+2547*" },
    { direction: "INBOUND", action: "ALLOW", pattern: "+2547*" },
    { direction: "INBOUND", action: "BLOCK", pattern: "+2548*" },
  ];
  svc.data.policy.configuration.numberRules = rules;
  await openPanel();
  await page.waitFor(() => document.getElementById("adm-blocked").children.length === 4);
  assert.deepEqual(await run(() => window.__t.rows("adm-blocked").map((r) => `${r.title} ${r.sub}`)), [
    "+2547* Incoming", "+2547* Outgoing", "+2547* Both directions", "+2548* Incoming",
  ]);
  await run(() => document.querySelectorAll("#adm-blocked button")[1].click());
  await page.waitFor(() => window.__t.toasts.length > 0);
  assert.deepEqual(await run(() => window.__t.asks), [["Unblock +2547*?", "Calls from this number are let through again.", "Unblock"]]);
  assert.deepEqual(await toasts(), ["+2547* is unblocked."]);
  assert.deepEqual(svc.sent("savePolicy")[0].body.configuration.numberRules, [rules[0], rules[2], rules[3], rules[4]]);
});

test("with no block rules the list says so", async () => {
  svc.data.policy.configuration.numberRules = undefined;
  await openPanel();
  await page.waitFor(() => document.getElementById("adm-blocked").children.length === 1);
  assert.deepEqual(await run(() => window.__t.rows("adm-blocked").map((r) => [r.cls, r.text])), [["empty", "No blocked numbers"]]);
});

// ---- Saving: one change at a time, conflicts, failures ---------------------------

test("a change confirmed while another is in flight runs once that one has ended, and is told", async () => {
  // Each change is asked for first; its answer comes while a close-for-today
  // save is held, and it must still be made afterwards.
  const agents = { agents: [
    { id: "a1", name: "Ann", extension: "1002", state: "AVAILABLE" },
    { id: "a2", name: "Bo", extension: "1003", state: "OFFLINE", archived: true },
  ] };
  const cases = [
    ["block", () => {
      document.getElementById("adm-block-input").value = "0712 345 678";
      document.getElementById("adm-block-form").requestSubmit();
    }, "savePolicy", "+254712345678 is blocked."],
    ["unblock", () => window.__t.click("adm-blocked", "Unblock"), "savePolicy", "+254700000001 is unblocked."],
    ["disable", () => window.__t.click("adm-team", "Disable"), "archive", "Ann can no longer sign in or take calls."],
    ["restore", () => window.__t.click("adm-disabled", "Restore"), "unarchive", "Bo is restored."],
    ["join", () => window.__t.click("adm-calls", "Join"), "monitorStart", "Join: this phone will ring. Answer it to start."],
  ];
  for (const [name, begin, route, done] of cases) {
    svc.reset();
    svc.data.liveAgents = agents;
    svc.data.liveCalls = { known: true, calls: [{ ...CONNECTED }] };
    svc.data.policy.configuration.numberRules = [{ direction: "INBOUND", action: "BLOCK", pattern: "+254700000001" }];
    await makePanel();
    await openPanel();
    await page.waitFor(() => document.querySelectorAll("#adm-blocked button, #adm-disabled button").length === 2);
    // The question stays open until `answer` resolves.
    await run(() => {
      window.__t.answers = [new Promise((r) => { window.__t.yes = () => r(true); })];
    });
    await run(begin);
    await page.waitFor(() => window.__t.asks.length === 1).catch(() => assert.fail(`${name}: not asked`));
    const release = holdRoute("savePolicy");
    await run(() => window.__t.click("adm-hours", "Close for today"));
    await until(() => svc.sent("savePolicy").length === 1);
    await run(() => window.__t.yes());
    // Confirmed, but the close is still in flight: nothing else is sent yet.
    await sleep(200);
    assert.equal(svc.sent(route).length, route === "savePolicy" ? 1 : 0, name);
    release();
    await page.waitFor((d) => window.__t.toasts.includes(d), 5000, done);
    assert.deepEqual(await toasts(), ["Closed. New calls go to your closed route.", done], name);
    assert.equal(svc.sent(route).length, route === "savePolicy" ? 2 : 1, name);
    if (name === "block") {
      // Based on the version the close produced, with the closure kept.
      const save = svc.sent("savePolicy")[1].body;
      assert.equal(save.version, 5);
      assert.equal(save.configuration.holidays.length, 1);
      await page.waitFor(() => document.getElementById("adm-block-input").value === "");
    }
  }
});

test("a refused block keeps the typed number; a number blocked meanwhile is told, not sent twice", async () => {
  const cases = [
    // failure of the save, toast, input afterwards
    [[409, "{}"], "Someone changed the call rules just now. Check them and try again.", "0712 345 678"],
    [[500, { message: "Rules store down." }], "Rules store down.", "0712 345 678"],
    [null, "+254712345678 is blocked.", ""],
  ];
  for (const [fail, message, left] of cases) {
    svc.reset();
    if (fail) svc.fail.savePolicy = fail;
    await makePanel();
    await openPanel();
    await page.waitFor(() => !document.getElementById("adm-block-form").hidden);
    await run(() => {
      document.getElementById("adm-block-input").value = "0712 345 678";
      document.getElementById("adm-block-form").requestSubmit();
    });
    // Done once the reload has landed and the buttons are on again.
    await page.waitFor(() => window.__t.toasts.length === 1 && document.querySelector("#adm-hours button")?.disabled === false);
    assert.equal(svc.sent("policy").length, 2);
    assert.deepEqual([await toasts(), await run(() => document.getElementById("adm-block-input").value)],
      [[message], left], JSON.stringify(fail));
  }

  // Blocked by someone else while the question was open: told, nothing sent,
  // and the number is cleared as it is blocked now.
  svc.reset();
  await makePanel();
  await openPanel();
  await run(() => { window.__t.answers = [new Promise((r) => { window.__t.yes = () => r(true); })]; });
  await run(() => {
    document.getElementById("adm-block-input").value = "0712 345 678";
    document.getElementById("adm-block-form").requestSubmit();
  });
  await page.waitFor(() => window.__t.asks.length === 1);
  svc.data.policy = { version: 5, configuration: { ...svc.data.policy.configuration, numberRules: [{ direction: "INBOUND", action: "BLOCK", pattern: "+254712345678" }] } };
  await run(() => document.getElementById("adm-refresh").click());
  await page.waitFor(() => document.getElementById("adm-blocked").textContent.includes("+254712345678"));
  await run(() => window.__t.yes());
  await page.waitFor(() => window.__t.toasts.length === 1);
  assert.deepEqual(await toasts(), ["+254712345678 is already blocked."]);
  assert.deepEqual(svc.sent("savePolicy"), []);
});

test("no change can be made twice from a card drawn before the last change landed", async () => {
  // Until the reload after a change has landed, every change button is off.
  svc.data.liveCalls = { known: true, calls: [{ ...CONNECTED }] };
  svc.data.liveAgents = { agents: [{ id: "a1", name: "Ann", extension: "1002", state: "AVAILABLE" }] };
  await openPanel();
  const off = () => run(() => [...document.querySelectorAll("#tab-admin button[data-change]")].map((b) => `${b.textContent}:${b.disabled ? "off" : "on"}`));
  assert.deepEqual(await off(), ["Close for today:on", "Listen:on", "Whisper:on", "Join:on", "Disable:on"]);

  const releaseReload = holdRoute("policy");
  await run(() => window.__t.click("adm-hours", "Close for today"));
  await page.waitFor(() => window.__t.toasts.length === 1);
  assert.deepEqual(await off(), ["Close for today:off", "Listen:off", "Whisper:off", "Join:off", "Disable:off"]);
  await run(() => window.__t.click("adm-hours", "Close for today"));
  await sleep(200);
  assert.equal(await run(() => window.__t.asks.length), 1);
  releaseReload();
  await page.waitFor(() => document.querySelector("#adm-hours button")?.textContent === "Open again" &&
    !document.querySelector("#adm-hours button").disabled);
  assert.deepEqual(await off(), ["Open again:on", "Listen:on", "Whisper:on", "Join:on", "Disable:on"]);
  assert.equal(svc.sent("savePolicy").length, 1);

  // A second Listen on the row drawn before the monitoring started.
  const releaseLive = holdRoute("liveCalls");
  await run(() => window.__t.click("adm-calls", "Listen"));
  await page.waitFor(() => window.__t.toasts.length === 2);
  await run(() => window.__t.click("adm-calls", "Listen"));
  await sleep(200);
  assert.equal(svc.sent("monitorStart").length, 1);
  svc.data.liveCalls = { known: true, calls: [{ ...CONNECTED, monitorSessionId: "m1", monitorMode: "LISTEN", monitoredBy: "1001" }] };
  releaseLive();
  await page.waitFor(() => document.querySelector("#adm-calls .pill") !== null &&
    !document.querySelector("#adm-calls button").disabled);
  assert.deepEqual(await off(), ["Open again:on", "Whisper:on", "Join:on", "Stop:on", "Disable:on"]);

  // A close confirmed on a card that someone else's closure has since replaced.
  svc.reset();
  await makePanel();
  await openPanel();
  await run(() => { window.__t.answers = [new Promise((r) => { window.__t.yes = () => r(true); })]; });
  await run(() => window.__t.click("adm-hours", "Close for today"));
  const date = await run(async () => (await import("./admin.js")).todayIn("Africa/Nairobi"));
  svc.data.policy = { version: 5, configuration: { ...svc.data.policy.configuration, holidays: [{ name: "Closed from the app", start: date, end: date }] } };
  await run(() => document.getElementById("adm-refresh").click());
  await page.waitFor(() => document.querySelector("#adm-hours button")?.textContent === "Open again");
  await run(() => window.__t.yes());
  await page.waitFor(() => window.__t.toasts.length === 1);
  assert.deepEqual(await toasts(), ["Already closed today (“Closed from the app”)."]);
  assert.deepEqual(svc.sent("savePolicy"), []);
});

test("a change still in flight at sign-out does not hold up the next session's changes", async () => {
  await openPanel();
  const release = holdRoute("savePolicy");
  await run(() => window.__t.click("adm-hours", "Close for today"));
  await until(() => svc.sent("savePolicy").length === 1);
  // Signed out and in again (a new client) while the old save waits.
  await run(async () => {
    const { Api } = await import("./api.js");
    window.__t.admin.reset();
    window.__t.api = new Api({ ...window.__t.api.session, accessToken: "tok-next" });
    return window.__t.admin.detect();
  });
  await openPanel();
  await page.waitFor(() => document.querySelector("#adm-hours button")?.disabled === false);
  delete svc.hold.savePolicy;
  await run(() => window.__t.click("adm-hours", "Close for today"));
  await until(() => svc.sent("savePolicy").length === 2);
  await page.waitFor(() => window.__t.toasts.length === 1);
  release();
  await sleep(300);
  // The old session's save ends without a word.
  assert.deepEqual(await toasts(), ["Closed. New calls go to your closed route."]);
});

test("a save refused with 409 shows the conflict notice and reloads; other failures show their reason", async () => {
  const cases = [
    [[409, "{}"], "Someone changed the call rules just now. Check them and try again."],
    [[409, { message: "Version mismatch." }], "Someone changed the call rules just now. Check them and try again."],
    [[403, { message: "Forbidden." }], "Your account is not allowed to do that."],
    [[422, { error_message: "Holiday overlaps another." }], "Holiday overlaps another."],
    [[500], "The server is having trouble. Try again shortly."],
  ];
  for (const [fail, message] of cases) {
    svc.reset();
    svc.fail.savePolicy = fail;
    await makePanel();
    await openPanel();
    // Meanwhile someone else closed the account on the web.
    svc.data.policy = { version: 9, configuration: { ...svc.data.policy.configuration, holidays: [{ name: "Web", start: "2000-01-01", end: "2999-01-01" }] } };
    await run(() => window.__t.click("adm-hours", "Close for today"));
    await page.waitFor(() => document.querySelector("#adm-hours button")?.textContent === "Closed on the web");
    assert.deepEqual(await toasts(), [message], JSON.stringify(fail));
    assert.equal(svc.sent("policy").length, 2);
    // The next change is based on the reloaded version.
    delete svc.fail.savePolicy;
    svc.data.policy.configuration.holidays = [];
    await run(() => document.getElementById("adm-refresh").click());
    await page.waitFor(() => document.querySelector("#adm-hours button")?.textContent === "Close for today");
    await run(() => window.__t.click("adm-hours", "Close for today"));
    await page.waitFor(() => window.__t.toasts.length === 2);
    assert.equal(svc.sent("savePolicy").at(-1).body.version, 9);
  }
});

// ---- Live calls ----------------------------------------------------------------

const CONNECTED = { channelId: "c1", agentName: "Ann", extension: "1002", sipId: "sip-1002", otherParty: "+254711000111", state: "CONNECTED" };

test("live-call rows: parties, names and ringing calls", async () => {
  const since = new Date(Date.now() - 65000).toISOString();
  svc.data.liveCalls = { known: true, calls: [
    { ...CONNECTED, since },
    { ...CONNECTED, agentName: "", otherAgent: "Bo", otherParty: "1003", since: "not a date" },
    { ...CONNECTED, otherParty: null, state: "RINGING" },
    { ...CONNECTED, agentName: "<b>x</b>", otherParty: "" },
  ] };
  await openPanel();
  const rows = await run(() => window.__t.rows("adm-calls").map((r) => ({ ...r, text: undefined, dot: undefined, pill: undefined })));
  const sinceTexts = await run(() => [...document.querySelectorAll("#adm-calls [data-since]")].map((e) => e.textContent));
  assert.match(sinceTexts[0], /^1:0[5-9]$/);
  assert.equal(sinceTexts[1], "");
  assert.deepEqual(rows, [
    { cls: "static adm-call", title: "Ann · ext 1002", sub: `+254711000111 · ${sinceTexts[0]}`, buttons: ["Listen", "Whisper", "Join"] },
    { cls: "static adm-call", title: "Agent · ext 1002", sub: "Bo (ext 1003) · ", buttons: ["Listen", "Whisper", "Join"] },
    { cls: "static adm-call", title: "Ann · ext 1002", sub: "—", buttons: [] },
    { cls: "static adm-call", title: "<b>x</b> · ext 1002", sub: "—", buttons: ["Listen", "Whisper", "Join"] },
  ]);
  assert.equal(await run(() => document.querySelectorAll("#adm-calls .adm-actions")[2].textContent), "Ringing");
  assert.equal(await run(() => document.querySelectorAll("#adm-calls b b").length), 0);
});

test("live-call list placeholders: none, the phone system not answering, failures", async () => {
  const cases = [
    [{ known: true, calls: [] }, null, ["No calls in progress"]],
    [{ known: false, calls: [] }, null, ["The phone system did not answer just now."]],
    [{ known: false, calls: [CONNECTED] }, null, ["The phone system did not answer just now.", "Ann · ext 1002+254711000111ListenWhisperJoin"]],
    [{}, null, ["No calls in progress"]],
    ["", null, ["Could not load live calls."]],
    [null, [403], ["Your account is not allowed to do that."]],
    [null, [502, { message: "PBX bridge down." }], ["PBX bridge down."]],
  ];
  for (const [reply, fail, want] of cases) {
    svc.reset();
    svc.data.liveCalls = reply;
    if (fail) svc.fail.liveCalls = fail;
    await makePanel();
    await openPanel();
    const rows = await run(() => window.__t.rows("adm-calls").map((r) => [r.cls.includes("empty"), r.text]));
    assert.deepEqual(rows.map((r) => r[1]), want, JSON.stringify(reply));
    assert.deepEqual(rows.map((r) => r[0]), want.map((w) => !w.startsWith("Ann")));
  }
});

test("an unchanged live-calls reply redraws nothing and only advances the durations", async (t) => {
  svc.data.liveCalls = { known: true, calls: [{ ...CONNECTED, since: new Date(Date.now() - 10000).toISOString() }] };
  const clock = await manualClock(page, "./admin.js");
  t.after(() => clock.restore());
  await openPanel();
  const first = await run(() => {
    const row = document.querySelector("#adm-calls li");
    row.__mark = 1;
    return row.querySelector("[data-since]").textContent;
  });
  await clock.advance(2000);
  await run(() => document.getElementById("adm-refresh").click());
  await page.waitFor(() => document.querySelector("#adm-calls [data-since]").textContent !== "", 3000);
  await page.waitFor((f) => document.querySelector("#adm-calls [data-since]").textContent !== f, 3000, first);
  const r = await run(() => ({
    same: document.querySelector("#adm-calls li").__mark === 1,
    text: document.querySelector("#adm-calls [data-since]").textContent,
  }));
  assert.equal(r.same, true);
  assert.ok(Number(r.text.split(":")[1]) >= Number(first.split(":")[1]) + 2, `${first} -> ${r.text}`);
  // A changed reply is drawn anew.
  svc.data.liveCalls.calls[0].state = "RINGING";
  await run(() => document.getElementById("adm-refresh").click());
  await page.waitFor(() => document.querySelector("#adm-calls li").__mark === undefined);
});

test("a monitored call shows its mode and offers the other modes the rights allow, and Stop", async () => {
  const rights = { MONITOR_LISTEN: true, MONITOR_WHISPER: true, MONITOR_BARGE: false };
  const cases = [
    ["", "pill warn: Listening · ext 1001", ["Whisper", "Stop"]],
    [null, "pill warn: Listening · ext 1001", ["Whisper", "Stop"]],
    ["WHISPER", "pill warn: Whispering · ext 1001", ["Listen", "Stop"]],
    ["BARGE", "pill warn: Joined · ext 1001", ["Listen", "Whisper", "Stop"]],
    ["SPY", "pill warn: SPY · ext 1001", ["Listen", "Whisper", "Stop"]],
  ];
  for (const [monitorMode, pill, buttons] of cases) {
    svc.reset();
    svc.data.permissions = [{ role: "ORG_ADMIN", rights }];
    svc.data.liveCalls = { known: true, calls: [{ ...CONNECTED, monitorSessionId: "m 1", monitorMode, monitoredBy: "1001" }] };
    await makePanel();
    await run(() => window.__t.admin.detect());
    await openPanel();
    const [row] = await run(() => window.__t.rows("adm-calls"));
    assert.deepEqual([row.pill, row.buttons], [pill, buttons], String(monitorMode));
  }
});

test("monitoring actions: start, join after a question, switch mode and stop, each followed by a fresh list", async () => {
  svc.data.liveCalls = { known: true, calls: [{ ...CONNECTED }] };
  await openPanel();
  const step = async (label, toastCount) => {
    const before = svc.sent("liveCalls").length;
    await clickWhenOn("adm-calls", label);
    await page.waitFor((n) => window.__t.toasts.length === n, 5000, toastCount);
    await until(() => svc.sent("liveCalls").length > before);
  };
  await step("Listen", 1);
  assert.deepEqual(svc.sent("monitorStart").map((r) => r.body), [{ agentExtension: "sip-1002", mode: "LISTEN" }]);

  await run(() => { window.__t.answers = [false]; });
  await clickWhenOn("adm-calls", "Join");
  await sleep(300);
  assert.equal(svc.sent("monitorStart").length, 1);
  await step("Join", 2);
  assert.deepEqual(await run(() => window.__t.asks), [
    ["Join the call?", "Ann and the caller will both hear you.", "Join"],
    ["Join the call?", "Ann and the caller will both hear you.", "Join"],
  ]);
  assert.deepEqual(svc.sent("monitorStart")[1].body, { agentExtension: "sip-1002", mode: "BARGE" });

  svc.data.liveCalls = { known: true, calls: [{ ...CONNECTED, agentName: "", monitorSessionId: "m/1", monitorMode: "BARGE", monitoredBy: "1001" }] };
  await run(() => document.getElementById("adm-refresh").click());
  await page.waitFor(() => document.querySelector("#adm-calls .pill") !== null);
  await step("Whisper", 3);
  assert.deepEqual(svc.sent("monitorMode").map((r) => [r.path, r.body]), [["/api/org/org1/monitoring/m%2F1/mode", { mode: "WHISPER" }]]);
  await step("Stop", 4);
  assert.deepEqual(svc.sent("monitorStop").map((r) => r.path), ["/api/org/org1/monitoring/m%2F1"]);
  assert.deepEqual(await toasts(), [
    "Listen: this phone will ring. Answer it to start.",
    "Join: this phone will ring. Answer it to start.",
    "Now whispering.",
    "Stopped.",
  ]);

  // Join on an unnamed agent names "The agent"; a refused action shows its reason.
  svc.data.liveCalls = { known: true, calls: [{ ...CONNECTED, agentName: "" }] };
  await run(() => document.getElementById("adm-refresh").click());
  await page.waitFor(() => !document.querySelector("#adm-calls .pill"));
  svc.fail.monitorStart = [403];
  await step("Join", 5);
  assert.equal((await run(() => window.__t.asks)).at(-1)[1], "The agent and the caller will both hear you.");
  svc.fail.monitorStart = [409, { message: "Already monitored." }];
  await step("Listen", 6);
  assert.deepEqual((await toasts()).slice(4), ["Your account is not allowed to do that.", "Already monitored."]);
});

test("Join asks the same question whether monitoring starts in it or switches to it", async () => {
  const MONITORED = { ...CONNECTED, monitorSessionId: "m1", monitorMode: "LISTEN", monitoredBy: "1001" };
  const cases = [
    // the call, the chip, the answer, the question asked, the request sent
    [CONNECTED, "Join", false, true, null],
    [CONNECTED, "Join", true, true, ["monitorStart", { agentExtension: "sip-1002", mode: "BARGE" }]],
    [MONITORED, "Join", false, true, null],
    [MONITORED, "Join", true, true, ["monitorMode", { mode: "BARGE" }]],
    [MONITORED, "Whisper", false, false, ["monitorMode", { mode: "WHISPER" }]],
    [{ ...MONITORED, monitorMode: "WHISPER", agentName: "" }, "Join", true, true, ["monitorMode", { mode: "BARGE" }]],
  ];
  for (const [call, chip, answer, asked, sent] of cases) {
    svc.reset();
    svc.data.liveCalls = { known: true, calls: [call] };
    await makePanel();
    await run((a) => { window.__t.answer = a; }, answer);
    await openPanel();
    await run((l) => window.__t.click("adm-calls", l), chip);
    const what = `${call.monitorMode ?? "none"} → ${chip} (${answer})`;
    if (sent) await page.waitFor(() => window.__t.toasts.length === 1);
    else await sleep(300);
    const question = ["Join the call?", `${call.agentName || "The agent"} and the caller will both hear you.`, "Join"];
    assert.deepEqual(await run(() => window.__t.asks), asked ? [question] : [], what);
    const requests = ["monitorStart", "monitorMode"].flatMap((r) => svc.sent(r).map((x) => [r, x.body]));
    assert.deepEqual(requests, sent ? [sent] : [], what);
  }
});

// ---- Team ----------------------------------------------------------------------

test("the team: states in rank order, pause reasons, summary, disabled people; nobody can disable themselves", async () => {
  svc.data.liveAgents = { agents: [
    { id: "me", name: "Me Myself", extension: "1001", state: "AVAILABLE" },
    { id: "a1", name: "zed", extension: "1002", state: "OFFLINE" },
    { id: "a2", name: "Amy", extension: "1003", state: "PAUSED" },
    { id: "a3", name: "Bea", extension: "1004", state: "PAUSED" },
    { id: "a4", name: "Cy", extension: "1005", state: "PAUSED" },
    { id: "a5", name: "", extension: "1009", state: "ON_CALL" },
    { id: "a6", name: "Dee", state: "RINGING" },
    { id: "a7", name: "Eve", extension: "1007", state: "DO_NOT_DISTURB" },
    { id: "a8", name: "<img src=x>", extension: "1008", state: "SOMETHING_NEW" },
    { id: "a9", extension: "1010", state: "UNKNOWN" },
    { id: 10, name: "Gone", extension: "1011", state: "AVAILABLE", deactivated: true },
    { id: "a11", name: "Yan", extension: "1012", state: "ON_CALL", archived: true },
    { id: "a12", extension: "1013", state: "OFFLINE", archived: true, deactivated: true },
    { id: "a13", name: "Abe", extension: "1014", state: "OFFLINE", archived: true },
  ] };
  svc.data.paused = [
    { agentId: "a2", reasonLabel: "Lunch", autoPaused: false },
    { agentId: "a3", reasonLabel: "", autoPaused: true },
    { agentId: "zz", reasonLabel: "Other" },
  ];
  await openPanel();
  const r = await run(() => ({
    team: window.__t.rows("adm-team").map((x) => [x.dot, x.title, x.sub, x.buttons.join()]),
    sum: document.getElementById("adm-team-sum").textContent,
    head: document.getElementById("adm-disabled-head").hidden,
    disabled: window.__t.rows("adm-disabled").map((x) => [x.dot, x.title, x.sub, x.buttons.join()]),
    imgs: document.querySelectorAll("#adm-team img").length,
  }));
  assert.deepEqual(r.team, [
    ["dot busy", "Ext 1009", "Ext 1009 · On a call", "Disable"],
    ["dot busy", "Dee", "Ringing", "Disable"],
    ["dot", "<img src=x>", "Ext 1008 · Available", "Disable"],
    ["dot", "Me Myself", "Ext 1001 · Available", ""],
    ["dot away", "Amy", "Ext 1003 · Away · Lunch", "Disable"],
    ["dot away", "Bea", "Ext 1004 · Away · no reason given (automatic)", "Disable"],
    ["dot away", "Cy", "Ext 1005 · Away", "Disable"],
    ["dot busy", "Eve", "Ext 1007 · Do not disturb", "Disable"],
    ["dot off", "zed", "Ext 1002 · No phone connected", "Disable"],
    ["dot off", "Ext 1010", "Ext 1010 · Status unknown", "Disable"],
  ]);
  assert.equal(r.sum, "9 of 10 can take calls");
  assert.equal(r.head, false);
  assert.deepEqual(r.disabled, [
    ["dot off", "Ext 1013", "Ext 1013 · Disabled", "Restore"],
    ["dot off", "Abe", "Ext 1014 · Disabled", "Restore"],
    ["dot off", "Yan", "Ext 1012 · Disabled", "Restore"],
  ]);
  assert.equal(r.imgs, 0);
});

test("an empty or failed team keeps its own placeholder; the summary then says nothing or stays", async () => {
  svc.data.liveAgents = { agents: [] };
  await openPanel();
  assert.deepEqual(await run(() => [window.__t.rows("adm-team").map((x) => [x.cls, x.text]), document.getElementById("adm-team-sum").textContent, document.getElementById("adm-disabled-head").hidden]),
    [[["empty", "Nobody yet"]], "", true]);

  svc.data.liveAgents = { agents: [{ id: "a1", name: "Ann", state: "AVAILABLE" }] };
  await run(() => document.getElementById("adm-refresh").click());
  await page.waitFor(() => document.getElementById("adm-team-sum").textContent === "1 of 1 can take calls");
  for (const [fail, text] of [[[403], "Your account is not allowed to do that."], [[500], "The server is having trouble. Try again shortly."]]) {
    svc.fail.liveAgents = fail;
    await run(() => document.getElementById("adm-refresh").click());
    await page.waitFor((t) => document.querySelector("#adm-team li")?.textContent === t, 3000, text);
    assert.equal(await run(() => document.getElementById("adm-team-sum").textContent), "1 of 1 can take calls");
  }
  // A failed paused list counts as nobody paused.
  delete svc.fail.liveAgents;
  svc.data.liveAgents = { agents: [{ id: "a1", name: "Ann", state: "PAUSED" }] };
  svc.fail.paused = [500];
  await run(() => document.getElementById("adm-refresh").click());
  await page.waitFor(() => document.querySelector("#adm-team small")?.textContent === "Away");
});

test("disabling and restoring ask first, then change the person and reload the lists", async () => {
  svc.data.liveAgents = { agents: [
    { id: "a/1", name: "Ann", extension: "1002", state: "ON_CALL" },
    { id: "a2", name: "", extension: "1003", state: "AVAILABLE" },
    { id: "a3", name: "Cy", extension: "1004", state: "OFFLINE", archived: true },
  ] };
  await openPanel();
  await run(() => { window.__t.answers = [false]; });
  await run(() => window.__t.click("adm-team", "Disable"));
  await sleep(300);
  assert.deepEqual(svc.sent("archive"), []);

  const before = svc.sent("liveAgents").length;
  await run(() => document.querySelectorAll("#adm-team button")[1].click());
  await page.waitFor(() => window.__t.toasts.length === 1);
  await clickWhenOn("adm-team", "Disable");
  await page.waitFor(() => window.__t.toasts.length === 2);
  await clickWhenOn("adm-disabled", "Restore");
  await page.waitFor(() => window.__t.toasts.length === 3);
  await until(() => svc.sent("liveAgents").length >= before + 3);
  const body = "They stop signing in and taking calls, and their seat is freed. Their calls and recordings stay. You can restore them later.";
  assert.deepEqual(await run(() => window.__t.asks), [
    ["Disable Ann?", body + " They are on a call right now.", "Disable"],
    ["Disable Ext 1003?", body, "Disable"],
    ["Disable Ann?", body + " They are on a call right now.", "Disable"],
    ["Restore Cy?", "They can sign in and take calls again.", "Restore"],
  ]);
  assert.deepEqual(await toasts(), ["Ext 1003 can no longer sign in or take calls.", "Ann can no longer sign in or take calls.", "Cy is restored."]);
  assert.deepEqual(svc.sent("archive").map((r) => [r.path, r.body]), [["/api/agents/a2/archive", {}], ["/api/agents/a%2F1/archive", {}]]);
  assert.deepEqual(svc.sent("unarchive").map((r) => r.path), ["/api/agents/a3/unarchive"]);

  svc.fail.archive = [404];
  await run(() => window.__t.click("adm-team", "Disable"));
  await page.waitFor(() => window.__t.toasts.length === 4);
  assert.equal((await toasts())[3], "Not found.");
});

test("a session that expires during an action shows nothing more and leaves the panel empty", async () => {
  svc.data.liveCalls = { known: true, calls: [{ ...CONNECTED }] };
  svc.data.liveAgents = { agents: [{ id: "a1", name: "Ann", extension: "1002", state: "AVAILABLE" }] };
  await openPanel();
  svc.fail.monitorStart = [401];
  await run(() => window.__t.click("adm-calls", "Listen"));
  await page.waitFor(() => window.__t.signOuts === 1);
  await sleep(300);
  assert.deepEqual(await toasts(), []);
  assert.equal(await run(() => document.getElementById("adm-calls").children.length), 0);
  svc.fail.savePolicy = [401];
  await makePanel();
  await openPanel();
  svc.log = [];
  await run(() => window.__t.click("adm-hours", "Close for today"));
  await page.waitFor(() => window.__t.signOuts === 1);
  await sleep(300);
  assert.deepEqual(await toasts(), []);
  assert.deepEqual(svc.log.map((r) => r.route), ["savePolicy"]);
});

// ---- The live refresh ------------------------------------------------------------

test("the live lists refresh every five seconds while open and the page is visible, and stop when closed", async (t) => {
  const clock = await manualClock(page, "./admin.js");
  t.after(() => clock.restore());
  await openPanel();
  const count = () => svc.sent("liveCalls").length;
  // Requests reach the service in order: once an expected one has arrived,
  // an unexpected one sent before it has too.
  const settled = () => run(async () => { await window.__t.api.liveCalls(); return true; });
  assert.equal(count(), 1);
  await clock.advance(4999);
  await settled();
  assert.equal(count(), 2);
  await clock.advance(1);
  await until(() => count() === 3);
  assert.equal(svc.sent("balance").length, 1);
  await run(() => Object.defineProperty(document, "hidden", { configurable: true, get: () => true }));
  await clock.advance(5000);
  await settled();
  assert.equal(count(), 4);
  await run(() => {
    delete document.hidden;
    window.__t.admin.close();
  });
  await clock.advance(15000);
  await settled();
  assert.equal(count(), 5);
  // Opening again restarts it, with a single timer however often it is opened.
  await run(() => {
    window.__t.admin.open();
    window.__t.admin.open();
  });
  await until(() => count() === 7);
  await clock.advance(5000);
  await settled();
  assert.equal(count(), 9);
  await run(() => window.__t.admin.close());
});
