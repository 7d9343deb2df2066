// The admin panel inside the whole app: signed in through the sign-in screen,
// opened from its tab, and an expired session in the middle of each change.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openPage, sleep } from "./kit/harness.mjs";
import { FakeService, ADMIN_SESSION, reply } from "./kit/service.mjs";

const SESSION_EXPIRED = "Your sign-in has expired. Please sign in again.";

let expired = false;
const REPLIES = [
  [/\/agent-state\/permissions$/, [{ role: "ORG_ADMIN", version: 1, rights: { MONITOR_LISTEN: true, MONITOR_WHISPER: true, MONITOR_BARGE: true } }]],
  [/\/live\/calls$/, { known: true, calls: [{ channelId: "c1", agentName: "Ann", extension: "1002", sipId: "1002", otherParty: "+254711000111", state: "CONNECTED" }] }],
  [/\/live\/agents$/, { agents: [
    { id: "a1", name: "Ann", extension: "1002", state: "ON_CALL" },
    { id: "a2", name: "Bo", extension: "1003", state: "OFFLINE", archived: true },
  ] }],
  [/\/pbx\/policy$/, { version: 1, configuration: { timezone: "Africa/Nairobi", scheduleEnabled: true, holidays: [], numberRules: [] } }],
  [/^\/api\/airtime\/balance\//, { balance: 900 }],
];

// Once the session has expired every request but the sign-in is refused,
// the renewal included; the changes themselves succeed while it holds.
const service = new FakeService();
service.on("POST", "/login", () => reply(200, { ...ADMIN_SESSION, workspace: undefined }));
service.on("POST", "/api/auth/refresh", () => reply(401, {}));
for (const [path, body] of REPLIES) service.on("GET", path, () => reply(200, body));
for (const method of ["POST", "PUT", "PATCH", "DELETE"]) service.on(method, /^\/api\/(?!auth\/)/, () => reply(200, {}));
service.first = (req) => (expired && req.path !== "/login" ? reply(401, {}) : undefined);
await service.install();

const page = await openPage();
after(() => page.close());

async function signInAndOpenAdmin() {
  expired = false;
  await page.waitFor(() => !document.getElementById("login").hidden);
  await page.type("#ws", "acme");
  await page.type("#email", "ada@example.test");
  await page.type("#password", "secret");
  await page.eval(() => document.getElementById("login-form").requestSubmit());
  await page.waitFor(() => !document.getElementById("home").hidden && !document.getElementById("tab-btn-admin").hidden);
  await page.click("#tab-btn-admin");
  await page.waitFor(() => document.querySelectorAll("#adm-calls button").length > 0 &&
    document.querySelectorAll("#adm-team button").length > 0 && document.querySelector("#adm-hours button"));
}

// Clicks the button with this text inside the element with this id.
const press = (id, label) => page.eval((i, l) => {
  const b = [...document.getElementById(i).querySelectorAll("button")].find((x) => x.textContent === l);
  if (!b) throw new Error(`no ${l} in ${i}`);
  b.click();
}, id, label);

test("a change during which the session expires shows no notice and ends on the sign-in screen", async () => {
  const actions = [
    ["listen", () => press("adm-calls", "Listen"), false],
    ["join", () => press("adm-calls", "Join"), true],
    ["disable", () => press("adm-team", "Disable"), true],
    ["restore", () => press("adm-disabled", "Restore"), true],
    ["close for today", () => press("adm-hours", "Close for today"), true],
    ["block", () => page.eval(() => {
      document.getElementById("adm-block-input").value = "0712 345 678";
      document.getElementById("adm-block-form").requestSubmit();
    }), true],
  ];
  for (const [name, act, asks] of actions) {
    await signInAndOpenAdmin();
    expired = true;
    await act();
    if (asks) {
      await page.waitFor(() => document.getElementById("confirm").open);
      await page.click("#confirm-ok");
    }
    await page.waitFor(() => !document.getElementById("login").hidden, 5000);
    await sleep(400);
    const r = await page.eval(() => ({
      home: document.getElementById("home").hidden,
      error: document.getElementById("login-error").textContent,
      errorShown: !document.getElementById("login-error").hidden,
      toast: document.getElementById("toast").hidden,
      adminTab: document.getElementById("tab-btn-admin").hidden,
      adminFilled: ["adm-calls", "adm-team", "adm-hours"].filter((id) => document.getElementById(id).children.length),
    }));
    assert.deepEqual(r, { home: true, error: SESSION_EXPIRED, errorShown: true, toast: true, adminTab: true, adminFilled: [] }, name);
  }
  // Each change went out once: after the refused renewal nothing was tried again.
  const count = (method, path) => service.sent(method, path).length;
  assert.deepEqual(
    [count("POST", "/api/org/org-1/monitoring/start"), count("PATCH", "/api/agents/a1/archive"),
      count("PATCH", "/api/agents/a2/unarchive"), count("PUT", "/api/org/org-1/pbx/policy")],
    [2, 1, 1, 2]);
});
