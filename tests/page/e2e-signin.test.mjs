// Signing in end to end: the page's sign-in form, the real native `api`
// command over HTTPS to a local backend with its own test CA, the home screen's
// first requests, and the phone registering with the test PBX over WSS with the
// SIP configuration the backend sent. Then the PBX goes away and comes back:
// the connection banner follows.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { startBackend, memoryVault } from "./kit/backend.mjs";
import { openPage, trustCertificate, until } from "./kit/harness.mjs";
import { FakeService, SESSION, started, signIn, visible } from "./kit/service.mjs";
import { startPbx } from "../pbx/pbx.mjs";

const pbx = await startPbx({ users: { 1001: "alpha-pw" } });
after(() => pbx.stop());
await trustCertificate(pbx.domain, pbx.certPem);

const service = new FakeService();
service.on("GET", `/api/agents/${SESSION.agentId}/sip-config`, () => pbx.sipConfig("1001"));
const backend = await startBackend(service);
after(() => backend.close());
const vault = await memoryVault();

const page = await openPage();
after(() => page.close());
await started(page);

const banner = () => page.eval(() => {
  const b = document.getElementById("conn-banner");
  return { shown: !b.hidden && b.getClientRects().length > 0, cls: b.className, text: b.textContent };
});

test("signing in reaches the backend over HTTPS, shows home and registers the phone", async () => {
  assert.equal(await visible(page, "login"), true);
  await signIn(page, { ws: "acme", email: "grace@acme.example", password: "correct horse" });
  await page.waitFor(() => !document.getElementById("home").hidden, 15000);
  assert.equal(await page.text("#me-name"), SESSION.name);

  const login = backend.requests.find((r) => r.method === "POST" && r.path === "/login");
  assert.ok(login, "the backend saw the sign-in");
  assert.equal(login.headers.origin, "https://acme.orvanta.app");
  const form = new URLSearchParams(login.body);
  assert.equal(form.get("email"), "grace@acme.example");
  assert.equal(form.get("password"), "correct horse");

  // The home screen's requests carry the session's token.
  await page.waitFor(() => document.getElementById("conn-banner").hidden, 30000);
  const config = backend.requests.find((r) => r.path === `/api/agents/${SESSION.agentId}/sip-config`);
  assert.equal(config.headers.authorization, `Bearer ${SESSION.accessToken}`);
  for (const p of [/^\/api\/calls\/in-org\//, /^\/api\/contacts\/all$/, /\/presence\/mine$/]) {
    await until(() => backend.requests.some((r) => r.method === "GET" && p.test(r.path.split("?")[0])), `home loads ${p}`, 10000);
  }
  // Registered as the backend's user, with its digest credentials.
  assert.equal(await page.eval(() => window.__phone.state), "registered");
  const register = pbx.messages((m) => m.method === "REGISTER" && m.fromUser === "1001" &&
    /Digest .*username="1001"/.test(m.header("authorization") || ""));
  assert.ok(register.length > 0, "an authenticated REGISTER");

  // The session is stored, without the password.
  assert.ok(vault.log.includes("save"));
  const stored = JSON.parse(vault.stored);
  assert.equal(stored.workspace, "acme");
  assert.equal(stored.accessToken, SESSION.accessToken);
  assert.ok(!vault.stored.includes("correct horse"));
});

test("the PBX going away shows the amber banner; its return registers again and hides it", async () => {
  assert.equal((await banner()).shown, false);
  await pbx.kill();
  await page.waitFor(() => !document.getElementById("conn-banner").hidden, 15000);
  const shown = await banner();
  assert.equal(shown.cls, "banner");
  assert.equal(shown.text, "Connecting to the phone system…");

  const since = pbx.mark();
  await pbx.restart();
  await page.waitFor(() => document.getElementById("conn-banner").hidden, 60000);
  assert.ok(pbx.messages((m) => m.index >= since && m.method === "REGISTER" && m.fromUser === "1001").length > 0);
  assert.equal((await banner()).shown, false);
});
