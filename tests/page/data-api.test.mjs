// The backend client in the real page: requests over the real bridge to a
// fake `api` command answered here, token renewal, error sentences, the
// session record and the vault.
import { test, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { openPage, fakeCommand, sleep } from "./kit/harness.mjs";
import { FakeService, SESSION } from "./kit/service.mjs";

const page = await openPage();
after(() => page.close());

const SESSION_EXPIRED = "Your sign-in has expired. Please sign in again.";
const UNREACHABLE = "We couldn't reach Orvanta. Check your connection and try again.";

// A numeric agent id and an organisation id that needs escaping in a path.
const RECORD = { ...SESSION, accessToken: "old-token", refreshToken: "refresh-1", agentId: 7, pbxExtension: "1007", orgId: "org 1/a" };

// The fake service: every `api` request is logged in `requests` and answered
// by the function a test gives `serve`.
const service = await new FakeService().installApi();
const serve = (answer) => {
  service.requests = [];
  service.answerAll(answer);
};
let saved = [];
const reply = (status, body = "") => ({ status, body: typeof body === "string" ? body : JSON.stringify(body) });
const refreshes = () => service.requests.filter((r) => r.path === "/api/auth/refresh");

beforeEach(async () => {
  saved = [];
  await fakeCommand("session_save", ({ value }) => {
    saved.push(value);
    return null;
  });
});

// Runs `body(module, record, ...args)` in the page with a client for RECORD
// whose renewals are collected in window.__changed; a failure comes back as
// { status, message }.
function withApi(body, ...args) {
  return page.eval(`async (record, ...args) => {
    const m = await import("./api.js");
    window.__changed = [];
    const api = new m.Api(record, (s) => { window.__changed.push(s); m.vault.save(s); });
    try {
      return { ok: await (${body})(api, m, ...args), changed: window.__changed, session: api.session };
    } catch (e) {
      return { failed: { status: e.status, message: e.message, isApiError: e instanceof m.ApiError },
               changed: window.__changed, session: api.session };
    }
  }`, RECORD, ...args);
}

test("two requests refused with 401 together share one renewal, then each is retried once", async () => {
  await serve(async (req) => {
    if (req.path === "/api/auth/refresh") {
      await sleep(200);
      return reply(200, { accessToken: "new-token", refreshToken: "rotated" });
    }
    return req.token === "new-token" ? reply(200, req.path.includes("contacts") ? [{ id: 1 }] : { content: [{ id: "c" }] }) : reply(401);
  });
  const r = await withApi(async (api) => {
    const [contacts, calls] = await Promise.all([api.contacts(), api.recentCalls()]);
    return { contacts, calls, refreshing: api.refreshing };
  });
  assert.deepEqual(r.ok, { contacts: [{ id: 1 }], calls: [{ id: "c" }], refreshing: null });
  assert.equal(refreshes().length, 1);
  const renewal = refreshes()[0];
  assert.equal(renewal.token, null);
  assert.equal(renewal.method, "POST");
  assert.equal(renewal.json, '{"refreshToken":"refresh-1"}');
  const sent = service.requests.filter((q) => q.path !== "/api/auth/refresh").map((q) => `${q.path} ${q.token}`);
  assert.deepEqual(sent.sort(), [
    "/api/calls/in-org/org%201%2Fa?page=0&size=50 new-token",
    "/api/calls/in-org/org%201%2Fa?page=0&size=50 old-token",
    "/api/contacts/all?orgId=org%201%2Fa new-token",
    "/api/contacts/all?orgId=org%201%2Fa old-token",
  ]);
  // The renewed record differs in its access token only, and is stored whole.
  assert.deepEqual(r.changed, [{ ...RECORD, accessToken: "new-token" }]);
  assert.deepEqual(saved, [
    '{"accessToken":"new-token","refreshToken":"refresh-1","name":"Grace Achieng","userEmail":"grace@acme.example",' +
      '"role":"AGENT","agentId":7,"agentCode":"A1","pbxExtension":"1007","orgId":"org 1/a","orgName":"Acme Ltd","workspace":"acme"}',
  ]);
});

test("a 401 after the renewal has settled starts a new one", async () => {
  let n = 0;
  await serve((req) => {
    if (req.path === "/api/auth/refresh") return reply(200, { accessToken: `t${++n}` });
    return n > 0 && req.token === `t${n}` ? reply(200, {}) : reply(401);
  });
  const r = await withApi(async (api) => {
    await api.presence();
    api.session = { ...api.session, accessToken: "expired-again" };
    await api.presence();
    return api.session.accessToken;
  });
  assert.equal(r.ok, "t2");
  assert.equal(refreshes().length, 2);
});

test("without a refresh token nothing is sent and the request fails as expired", async () => {
  await serve(() => reply(401, { message: "token expired" }));
  const r = await page.eval(async (record) => {
    const m = await import("./api.js");
    const api = new m.Api({ ...record, refreshToken: "" });
    try {
      await api.presence();
      return null;
    } catch (e) {
      return { status: e.status, message: e.message };
    }
  }, RECORD);
  assert.deepEqual(r, { status: 401, message: SESSION_EXPIRED });
  assert.equal(refreshes().length, 0);
  assert.equal(service.requests.length, 1);
});

test("renewals that fail in any way end in the expired-session error and leave the record alone", async () => {
  const cases = [
    ["refused", () => reply(401, { error_message: "bad refresh token" })],
    ["no access token", () => reply(200, { refreshToken: "x" })],
    ["empty access token", () => reply(200, { accessToken: "" })],
    ["not JSON", () => reply(200, "<html>")],
    ["bridge error", () => { throw "network"; }],
  ];
  for (const [name, renewal] of cases) {
    await serve((req) => (req.path === "/api/auth/refresh" ? renewal() : reply(401)));
    const r = await withApi((api) => api.liveCalls());
    assert.deepEqual(r.failed, { status: 401, message: SESSION_EXPIRED, isApiError: true }, name);
    assert.deepEqual(r.session, RECORD, name);
    assert.deepEqual(r.changed, [], name);
    assert.equal(service.requests.length, 2, name);
  }
  assert.deepEqual(saved, []);
});

test("a retry refused with 401 again fails with that reply's own message, without a second renewal", async () => {
  for (const [body, message] of [[{ message: "Account archived." }, "Account archived."], ["", "Wrong email or password."]]) {
    await serve((req) => (req.path === "/api/auth/refresh" ? reply(200, { accessToken: "new" }) : reply(401, body)));
    const r = await withApi((api) => api.pbxPolicy());
    assert.deepEqual(r.failed, { status: 401, message, isApiError: true });
    assert.equal(refreshes().length, 1);
    assert.equal(service.requests.length, 3);
  }
});

test("failed replies read error_message, then message, then the status text", async () => {
  const statusText = {
    401: "Wrong email or password.",
    403: "This account cannot use the Orvanta app.",
    404: "Not found.",
    418: "Request failed (418).",
    503: "The server is having trouble. Try again shortly.",
  };
  const bodies = [
    [{ error_message: "Archived account.", message: "ignored" }, () => "Archived account."],
    [{ error_message: "", message: "Plain message." }, () => "Plain message."],
    [{ error_message: null, message: "" }, (s) => statusText[s]],
    ["", (s) => statusText[s]],
    ["not json at all", (s) => statusText[s]],
    [[1, 2], (s) => statusText[s]],
  ];
  for (const status of Object.keys(statusText).map(Number)) {
    for (const [body, want] of bodies) {
      await serve(() => reply(status, body));
      // Sign-in goes through without renewal, so a 401 shows as it came.
      const r = await page.eval(async () => {
        const m = await import("./api.js");
        try {
          await m.Api.login("acme", "a@b.c", "pw");
          return null;
        } catch (e) {
          return { status: e.status, message: e.message };
        }
      });
      assert.deepEqual(r, { status, message: want(status) }, `${status} ${JSON.stringify(body)}`);
    }
  }
});

test("an empty or unreadable 200 body gives empty lists for the list operations and null for the others", async () => {
  for (const body of ["", "not json"]) {
    await serve(() => reply(200, body));
    const r = await withApi(async (api) => ({
      contacts: await api.contacts(),
      recentCalls: await api.recentCalls(),
      presence: await api.presence(),
      liveCalls: await api.liveCalls(),
      pbxPolicy: await api.pbxPolicy(),
      sipConfig: await api.sipConfig(),
      airtimeBalance: await api.airtimeBalance(),
    }));
    assert.deepEqual(r.ok, {
      contacts: [], recentCalls: [], presence: null, liveCalls: null, pbxPolicy: null, sipConfig: null, airtimeBalance: null,
    }, JSON.stringify(body));
  }
  // A reply without `content`, or contacts that are not a list, read as empty too.
  await serve((req) => reply(200, req.path.startsWith("/api/calls") ? { total: 3 } : { id: 1 }));
  const r = await withApi(async (api) => [await api.recentCalls(), await api.contacts()]);
  assert.deepEqual(r.ok, [[], []]);
});

test("every endpoint sends its method, path and body with the access token", async () => {
  await serve(() => reply(200, "{}"));
  const cases = [
    ["sipConfig", [], "GET", "/api/agents/7/sip-config", null],
    ["recentCalls", [], "GET", "/api/calls/in-org/org%201%2Fa?page=0&size=50", null],
    ["recentCalls", [0, 200], "GET", "/api/calls/in-org/org%201%2Fa?page=0&size=200", null],
    ["contacts", [], "GET", "/api/contacts/all?orgId=org%201%2Fa", null],
    ["presence", [], "GET", "/api/org/org%201%2Fa/presence/mine", null],
    ["setPresence", ["AWAY"], "PUT", "/api/org/org%201%2Fa/presence/mine", '{"state":"AWAY"}'],
    ["setPresence", ["AWAY", ""], "PUT", "/api/org/org%201%2Fa/presence/mine", '{"state":"AWAY"}'],
    ["setPresence", ["AWAY", "back at 3"], "PUT", "/api/org/org%201%2Fa/presence/mine", '{"state":"AWAY","note":"back at 3"}'],
    ["rolePermissions", [], "GET", "/api/org/org%201%2Fa/agent-state/permissions", null],
    ["liveCalls", [], "GET", "/api/org/org%201%2Fa/live/calls", null],
    ["liveAgents", [], "GET", "/api/org/org%201%2Fa/live/agents", null],
    ["pausedAgents", [], "GET", "/api/org/org%201%2Fa/agent-state/paused", null],
    ["monitorStart", ["1002", "WHISPER"], "POST", "/api/org/org%201%2Fa/monitoring/start", '{"agentExtension":"1002","mode":"WHISPER"}'],
    ["monitorMode", ["m/1", "BARGE"], "POST", "/api/org/org%201%2Fa/monitoring/m%2F1/mode", '{"mode":"BARGE"}'],
    ["monitorStop", ["m/1"], "DELETE", "/api/org/org%201%2Fa/monitoring/m%2F1", null],
    ["pbxPolicy", [], "GET", "/api/org/org%201%2Fa/pbx/policy", null],
    ["savePbxPolicy", [3, { holidays: [], x: { y: 1 } }], "PUT", "/api/org/org%201%2Fa/pbx/policy", '{"version":3,"configuration":{"holidays":[],"x":{"y":1}}}'],
    ["airtimeBalance", [], "GET", "/api/airtime/balance/org%201%2Fa", null],
    ["archiveAgent", ["a b/ü"], "PATCH", "/api/agents/a%20b%2F%C3%BC/archive", "{}"],
    ["unarchiveAgent", ["x(1)!*~'"], "PATCH", "/api/agents/x(1)!*~'/unarchive", "{}"],
  ];
  for (const [op, args, method, path, json] of cases) {
    service.requests = [];
    const r = await withApi((api, m, name, a) => api[name](...a), op, args);
    assert.ok(!r.failed, `${op}: ${JSON.stringify(r.failed)}`);
    assert.deepEqual(service.requests, [{ method, path, workspace: "acme", token: "old-token", json, form: null }], op);
  }
});

test("without an organisation the paths carry an empty segment", async () => {
  await serve(() => reply(200, "[]"));
  for (const orgId of [null, ""]) {
    service.requests = [];
    await page.eval(async (record) => {
      const m = await import("./api.js");
      await new m.Api(record).contacts();
    }, { ...RECORD, orgId });
    assert.equal(service.requests[0].path, "/api/contacts/all?orgId=");
  }
});

test("sign-in sends the form in order and builds the eleven-field record", async () => {
  const cases = [
    [
      { accessToken: "a1", refreshToken: null, name: "N", userEmail: null, role: "ORG_ADMIN", agentId: 0, agentCode: "", pbxExtension: 1001, orgId: 5, orgName: "O", extra: "dropped" },
      '{"accessToken":"a1","refreshToken":"","name":"N","userEmail":"me@x.test","role":"ORG_ADMIN","agentId":0,"agentCode":"","pbxExtension":1001,"orgId":5,"orgName":"O","workspace":"acme"}',
    ],
    [
      { orgName: null, accessToken: "a2" },
      '{"accessToken":"a2","refreshToken":"","name":"","userEmail":"me@x.test","role":"","agentId":null,"agentCode":null,"pbxExtension":null,"orgId":null,"orgName":null,"workspace":"acme"}',
    ],
  ];
  for (const [body, json] of cases) {
    await serve(() => reply(200, body));
    const r = await page.eval(async () => {
      const m = await import("./api.js");
      const record = await m.Api.login("acme", "  me@x.test \n", " p w ");
      await m.vault.save(record);
      // As text: the key order is part of what is checked.
      return JSON.stringify(record);
    });
    assert.deepEqual(service.requests, [{
      method: "POST", path: "/login", workspace: "acme", token: null, json: null,
      form: [["email", "me@x.test"], ["password", " p w "]],
    }]);
    assert.equal(saved.at(-1), json);
    assert.equal(r, json);
  }
});

test("sign-in without an access token, or without the bridge, fails with status 0", async () => {
  for (const body of [{ refreshToken: "r" }, { accessToken: "" }, "", "[]"]) {
    await serve(() => reply(200, body));
    const r = await page.eval(async () => {
      const m = await import("./api.js");
      return m.Api.login("acme", "a@b.c", "pw").then(() => null, (e) => ({ status: e.status, message: e.message }));
    });
    assert.deepEqual(r, { status: 0, message: "Sign-in failed. Please try again." }, JSON.stringify(body));
  }

  await serve(() => {
    throw "network";
  });
  const r = await page.eval(async () => {
    const m = await import("./api.js");
    const attempt = () => m.Api.login("acme", "a@b.c", "pw").then(() => null, (e) => [e.status, e.message]);
    const out = { online: await attempt() };
    Object.defineProperty(navigator, "onLine", { configurable: true, get: () => false });
    out.offline = await attempt();
    delete navigator.onLine;
    const bridge = window.__ORVANTA__;
    delete window.__ORVANTA__;
    try {
      out.noBridge = await attempt();
    } finally {
      window.__ORVANTA__ = bridge;
    }
    return out;
  });
  assert.deepEqual(r, {
    online: [0, UNREACHABLE],
    offline: [0, "You are offline. Check your connection and try again."],
    noBridge: [0, "Open Orvanta as an app to sign in."],
  });
  assert.equal(service.requests.length, 2);
});

test("recording errors map to their sentences; a 401 renews once and retries with the new token", async () => {
  const cases = [
    ["http 404", 404, "No recording was kept for this call."],
    ["http 403", 403, "You are not allowed to hear this recording."],
    ["http 500", 500, "The server is having trouble. Try again shortly."],
    ["http 418", 418, "Request failed (418)."],
    ["network", 0, UNREACHABLE],
    ["timeout", 0, UNREACHABLE],
    ["too large", 0, UNREACHABLE],
    ["http 40a", 0, UNREACHABLE],
    ["http  404", 0, UNREACHABLE],
    ["xhttp 404", 0, UNREACHABLE],
  ];
  await serve(() => reply(200, { accessToken: "fresh" }));
  for (const [text, status, message] of cases) {
    await fakeCommand("recording", () => {
      throw text;
    });
    const r = await withApi((api) => api.recording("r.wav"));
    assert.deepEqual(r.failed, { status, message, isApiError: true }, text);
  }
  assert.equal(service.requests.length, 0);

  const calls = [];
  await fakeCommand("recording", (args) => {
    calls.push(args);
    if (args.token !== "fresh") throw "http 401";
    return { binary: Buffer.from([1, 2, 3]) };
  });
  const r = await withApi(async (api) => Array.from(new Uint8Array(await api.recording("2024/a b&c.wav"))));
  assert.deepEqual(r.ok, [1, 2, 3]);
  const path = "/api/recordings/proxy-by-name?file=2024%2Fa%20b%26c.wav";
  assert.deepEqual(calls, [
    { workspace: "acme", token: "old-token", path },
    { workspace: "acme", token: "fresh", path },
  ]);
  assert.equal(refreshes().length, 1);

  // A renewal that fails ends the download as an expired sign-in.
  await serve(() => reply(401));
  const expired = await withApi((api) => api.recording("r.wav"));
  assert.deepEqual(expired.failed, { status: 401, message: SESSION_EXPIRED, isApiError: true });
  await fakeCommand("recording", null);
});

test("workspace input is reduced to the tenant label", async () => {
  const cases = [
    ["  Acme ", "acme"],
    ["ACME-Sales", "acme-sales"],
    ["https://acme.orvanta.app:8443/login?x=1", "acme"],
    ["acme.orvanta.app", "acme"],
    ["acme.orvanta.app/", "acme"],
    ["http://acme.orvanta.app://odd", "acme"],
    ["orvanta.app", ""],
    ["https://orvanta.app", ""],
    ["www", ""],
    ["voice", ""],
    ["api.orvanta.app", ""],
    ["Admin", ""],
    ["voiceadmin", ""],
    [".acme.", "acme"],
    ["acme..orvanta...app", "acme"],
    ["a", "a"],
    ["0", "0"],
    ["x".repeat(63), "x".repeat(63)],
    ["x".repeat(64), ""],
    ["-acme", ""],
    ["acme-", ""],
    ["ac_me", ""],
    ["me@acme", ""],
    ["acmé", ""],
    ["", ""],
    ["   ", ""],
    ["://", ""],
  ];
  const got = await page.eval(async (inputs) => {
    const m = await import("./api.js");
    return inputs.map((s) => m.normalizeWorkspace(s));
  }, cases.map((c) => c[0]));
  assert.deepEqual(got.map((g, i) => [cases[i][0], g]), cases);
});

test("the vault restores what it stored, and a session renewed after sign-out is never stored again", async () => {
  let stored = null;
  let clears = 0;
  await fakeCommand("session_save", ({ value }) => {
    saved.push(value);
    stored = value;
    return null;
  });
  await fakeCommand("session_load", () => stored);
  await fakeCommand("session_clear", () => {
    clears++;
    stored = null;
    return null;
  });
  let releaseRenewal;
  const renewalHeld = new Promise((r) => (releaseRenewal = r));
  await serve(async (req) => {
    if (req.path !== "/api/auth/refresh") return reply(req.token === "late" ? 200 : 401, "{}");
    await renewalHeld;
    return reply(200, { accessToken: "late" });
  });
  await page.eval(async (record) => {
    const m = await import("./api.js");
    await m.vault.save(record);
    window.__late = new m.Api(record, (s) => m.vault.save(s));
    window.__pending = window.__late.presence().then(() => "done", (e) => e.message);
  }, RECORD);
  assert.equal(await page.eval(async () => JSON.stringify(await (await import("./api.js")).vault.load())), JSON.stringify(RECORD));

  // Signed out while the renewal is still on its way.
  await page.waitFor(() => window.__late.refreshing !== null);
  await page.eval(async () => (await import("./api.js")).vault.clear());
  releaseRenewal();
  assert.equal(await page.eval(() => window.__pending), "done");
  assert.equal(await page.eval(() => window.__late.session.accessToken), "late");
  assert.equal(clears, 1);
  assert.equal(stored, null);
  assert.equal(saved.length, 1);

  // A client made after the sign-out saves its renewals as usual; one disposed
  // explicitly does not.
  await serve((req) => (req.path === "/api/auth/refresh" ? reply(200, { accessToken: "again" }) : reply(req.token === "again" ? 200 : 401, "{}")));
  await page.eval(async (record) => {
    const m = await import("./api.js");
    await new m.Api(record, (s) => m.vault.save(s)).presence();
    const gone = new m.Api(record, (s) => m.vault.save(s));
    gone.dispose();
    await gone.presence();
  }, RECORD);
  assert.equal(saved.length, 2);
  assert.match(stored, /^\{"accessToken":"again",/);
});

test("the vault never fails: unreadable or refused storage reads as nothing", async () => {
  const cases = [
    [() => "not json", null],
    [() => "", null],
    [() => null, null],
    [() => "[1,2]", null],
    [() => "42", null],
    [() => {
      throw "secret service unavailable";
    }, null],
    [() => JSON.stringify({ workspace: "acme", agentId: 3, accessToken: "x" }),
      { accessToken: "x", refreshToken: "", name: "", userEmail: "", role: "", agentId: 3, agentCode: null, pbxExtension: null, orgId: null, orgName: null, workspace: "acme" }],
  ];
  for (const [load, want] of cases) {
    await fakeCommand("session_load", load);
    assert.deepEqual(await page.eval(async () => (await import("./api.js")).vault.load()), want);
  }
  await fakeCommand("session_save", () => {
    throw "locked";
  });
  await fakeCommand("session_clear", () => {
    throw "locked";
  });
  const r = await page.eval(async (record) => {
    const { vault } = await import("./api.js");
    return [await vault.save(record), await vault.clear(), await vault.save(null)];
  }, RECORD);
  assert.deepEqual(r, [null, null, null]);
  for (const c of ["session_load", "session_save", "session_clear"]) await fakeCommand(c, null);
});

test("the presence states are listed in menu order", async () => {
  const r = await page.eval(async () => (await import("./api.js")).PRESENCE);
  assert.deepEqual(r.map((p) => `${p.value} ${p.label}`), [
    "AVAILABLE Available",
    "LUNCH_BREAK Lunch break",
    "AWAY Away",
    "BUSINESS_TRIP Business trip",
    "DO_NOT_DISTURB Do not disturb",
    "OFF_WORK Off work",
  ]);
});
