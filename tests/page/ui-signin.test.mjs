// Sign-in, the stored session, sign-out and the expired-session guard.
import { test, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { fakeCommand, sleep } from "./kit/harness.mjs";
import { FakeService, SESSION, deferred, reply, restart, servicePage, signIn, started, visible } from "./kit/service.mjs";

const service = new FakeService();
const page = await servicePage(service);
after(() => page.close());
await started(page);
beforeEach(async () => {
  service.reset();
  await restart(page, service, null);
});

const WORKSPACE_MSG = "Enter your workspace, the first part of your Orvanta web address.";
const CREDENTIALS_MSG = "Enter your email and password.";
const NO_EXTENSION_MSG = "This account has no phone extension. Ask your admin to set you up as an agent.";
const EXPIRED_MSG = "Your sign-in has expired. Please sign in again.";

test("sign-in refusals each show their sentence on the sign-in screen", async () => {
  const cases = [
    { ws: "", msg: WORKSPACE_MSG },
    { ws: "www", msg: WORKSPACE_MSG },
    { ws: "orvanta.app", msg: WORKSPACE_MSG },
    { ws: "https://acme.orvanta.app/login", email: "   ", msg: CREDENTIALS_MSG },
    { ws: "acme", password: "", msg: CREDENTIALS_MSG },
    { ws: "acme", login: () => reply(401, {}), msg: "Wrong email or password.", sent: true },
    { ws: "acme", login: () => reply(403, { error_message: "This account is archived." }), msg: "This account is archived.", sent: true },
    { ws: "acme", login: () => reply(200, { name: "No token" }), msg: "Sign-in failed. Please try again.", sent: true },
    { ws: "acme", login: () => { throw "network"; }, msg: "unreachable", sent: true },
  ];
  for (const c of cases) {
    service.reset();
    if (c.login) service.on("POST", "/login", c.login);
    await signIn(page, { ws: c.ws, email: c.email ?? "grace@acme.example", password: c.password ?? "secret" });
    await page.waitFor(() => !document.getElementById("login-error").hidden, 3000);
    const msg = c.msg !== "unreachable" ? c.msg : (await page.eval(() => navigator.onLine))
      ? "We couldn't reach Orvanta. Check your connection and try again."
      : "You are offline. Check your connection and try again.";
    assert.equal(await page.text("#login-error"), msg, JSON.stringify(c.ws));
    assert.equal(service.sent("POST", "/login").length, c.sent ? 1 : 0, c.msg);
    assert.equal(await visible(page, "home"), false);
    assert.deepEqual(service.log.filter((l) => l !== "load"), []);
    assert.equal(await page.text("#login-btn"), "Sign in");
  }
});

test("the button reads Signing in… and is disabled while the request runs, and is restored after a failure", async () => {
  const gate = deferred();
  service.on("POST", "/login", async () => { await gate.promise; return reply(401, {}); });
  await signIn(page);
  await page.waitFor(() => document.getElementById("login-btn").disabled);
  assert.equal(await page.text("#login-btn"), "Signing in…");
  assert.equal(await visible(page, "login-error"), false);
  gate.resolve();
  await page.waitFor(() => !document.getElementById("login-error").hidden);
  assert.deepEqual(await page.eval(() => {
    const b = document.getElementById("login-btn");
    return [b.textContent, b.disabled];
  }), ["Sign in", false]);
});

test("an account without an extension is refused, nothing is stored and the password stays", async () => {
  service.on("POST", "/login", () => reply(200, { ...SESSION, pbxExtension: null }));
  await signIn(page, { password: "pw" });
  await page.waitFor(() => !document.getElementById("login-error").hidden);
  assert.equal(await page.text("#login-error"), NO_EXTENSION_MSG);
  assert.equal(await page.eval(() => document.getElementById("password").value), "pw");
  assert.deepEqual(service.log, ["load"]);
});

test("a successful sign-in sends the form, stores the record and fills the home screen", async () => {
  await signIn(page, { ws: " ACME.orvanta.app ", email: "  grace@acme.example ", password: " pass word " });
  await page.waitFor(() => !document.getElementById("home").hidden);
  const [login] = service.sent("POST", "/login");
  assert.equal(login.workspace, "acme");
  assert.deepEqual(login.form, [["email", "grace@acme.example"], ["password", " pass word "]]);
  assert.equal(JSON.parse(service.stored).workspace, "acme");
  assert.equal(JSON.parse(service.stored).accessToken, "tok-1");
  const shown = await page.eval(() => ({
    login: document.getElementById("login").hidden,
    password: document.getElementById("password").value,
    ws: document.getElementById("ws").value,
    name: document.getElementById("me-name").textContent,
    ext: document.getElementById("me-ext").textContent,
    accName: document.getElementById("acc-name").textContent,
    detail: document.getElementById("acc-detail").textContent,
    phone: document.getElementById("acc-phone").textContent,
  }));
  assert.deepEqual(shown, {
    login: true,
    password: "",
    ws: " ACME.orvanta.app ",
    name: "Grace Achieng",
    ext: "Ext. 1001",
    accName: "Grace Achieng",
    detail: "grace@acme.example · Acme Ltd",
    phone: "Extension 1001 · acme.orvanta.app",
  });
});

test("a stored session goes straight home; until the store answers no screen shows", async () => {
  const gate = deferred();
  service.stored = JSON.stringify({ ...SESSION, name: "" });
  await fakeCommand("session_load", async () => { await gate.promise; return service.stored; });
  await page.reload();
  await sleep(300);
  assert.equal(await visible(page, "login"), false);
  assert.equal(await visible(page, "home"), false);
  gate.resolve();
  await page.waitFor(() => !document.getElementById("home").hidden);
  assert.equal(await visible(page, "login"), false);
  // A record without a name shows its e-mail address.
  assert.equal(await page.text("#me-name"), "grace@acme.example");
  await service.install();
});

test("a stored record without an agent id is not restored", async () => {
  await restart(page, service, { ...SESSION, agentId: null });
  assert.equal(await visible(page, "login"), true);
  assert.equal(await visible(page, "login-error"), false);
});

test("an expired session whose renewal is refused ends on the sign-in screen with the expired message", async () => {
  service.on("*", /^\/api\//, () => reply(401, {}));
  await restart(page, service, SESSION);
  await page.waitFor(() => !document.getElementById("login").hidden, 5000);
  // Every load came back 401; let the later sign-outs run too.
  await sleep(500);
  assert.equal(await page.text("#login-error"), EXPIRED_MSG);
  assert.equal(await visible(page, "home"), false);
  assert.equal(service.stored, null);
  assert.ok(service.log.includes("clear"));
  assert.ok(service.sent("POST", "/api/auth/refresh").length >= 1);
});

test("the user's sign-out clears the store, keeps workspace and e-mail, and shows no message", async () => {
  await signIn(page, { ws: "acme", email: "grace@acme.example" });
  await page.waitFor(() => !document.getElementById("home").hidden);
  await page.click("#sign-out");
  await page.waitFor(() => !document.getElementById("login").hidden);
  assert.equal(service.stored, null);
  assert.deepEqual(await page.eval(() => [
    document.getElementById("ws").value,
    document.getElementById("email").value,
    document.getElementById("login-error").hidden,
    document.querySelector(".tabbar button.active").dataset.tab,
  ]), ["acme", "grace@acme.example", true, "recents"]);
});

test("a renewal that completes after sign-out is not stored again", async () => {
  const gate = deferred();
  service.on("GET", /^\/api\/calls\/in-org\//, (req) =>
    req.token === "tok-1" ? reply(401, {}) : reply(200, { content: [{ callerNumber: "0700", callerName: "Late" }] }));
  service.on("POST", "/api/auth/refresh", async () => { await gate.promise; return reply(200, { accessToken: "tok-2" }); });
  await restart(page, service, SESSION);
  await page.waitFor(() => !document.getElementById("home").hidden);
  while (service.sent("POST", "/api/auth/refresh").length === 0) await sleep(50);
  await page.click("#sign-out");
  await page.waitFor(() => !document.getElementById("login").hidden);
  gate.resolve();
  await sleep(800);
  assert.equal(service.stored, null);
  assert.equal(service.log.lastIndexOf("save") < service.log.lastIndexOf("clear"), true, service.log.join(","));
  assert.equal(await page.eval(() => document.getElementById("recents").children.length), 0);
  assert.equal(await visible(page, "login-error"), false);
});

test("a 401 that reaches a dropped client signs nobody out, whatever the page is doing by then", async () => {
  // The first session's recents request is held, then refused with a refused
  // renewal: the client gives 401 after the user has signed out.
  for (const during of ["on the sign-in screen", "while the next sign-in is stored"]) {
    service.reset();
    const late = deferred();
    service.on("GET", /^\/api\/calls\/in-org\//, async (req) => {
      if (req.token !== "tok-1") return reply(200, { content: [] });
      await late.promise;
      return reply(401, {});
    });
    service.on("POST", "/api/auth/refresh", () => reply(401, {}));
    service.on("POST", "/login", () => reply(200, { ...SESSION, accessToken: "tok-2", workspace: undefined }));
    await restart(page, service, SESSION);
    await page.waitFor(() => !document.getElementById("home").hidden);
    while (service.sent("GET", /^\/api\/calls\/in-org\//).length === 0) await sleep(20);
    await page.click("#sign-out");
    await page.waitFor(() => !document.getElementById("login").hidden);
    const saved = deferred();
    if (during !== "on the sign-in screen") {
      service.saveGate = saved.promise;
      await signIn(page);
      while (!service.log.includes("save-waits")) await sleep(20);
    }
    const clears = service.log.filter((x) => x === "clear").length;
    late.resolve();
    while (service.sent("POST", "/api/auth/refresh").length === 0) await sleep(20);
    saved.resolve();
    if (during !== "on the sign-in screen") {
      await page.waitFor(() => !document.getElementById("home").hidden);
    }
    // The refused renewal has reached the page; give a wrong sign-out time to show.
    await sleep(500);
    const state = await page.eval(async () => {
      const { page: p } = await import("./app.js");
      return {
        home: !document.getElementById("home").hidden,
        error: document.getElementById("login-error").hidden ? null : document.getElementById("login-error").textContent,
        token: p.api ? p.api.session.accessToken : null,
        phone: Boolean(p.phone),
      };
    });
    const stillIn = during !== "on the sign-in screen";
    assert.deepEqual(state, { home: stillIn, error: null, token: stillIn ? "tok-2" : null, phone: stillIn }, during);
    assert.equal(service.log.filter((x) => x === "clear").length, clears, `${during}: ${service.log.join(",")}`);
    assert.equal(service.stored === null ? null : JSON.parse(service.stored).accessToken, stillIn ? "tok-2" : null, during);
  }
});

test("sign-out closes every sheet, empties the inputs and hides the toast, by the user or by an expired sign-in", async () => {
  for (const how of ["user", "expired"]) {
    service.reset();
    await restart(page, service, SESSION);
    await page.waitFor(() => !document.getElementById("home").hidden);
    const answer = await page.eval(async (how) => {
      const app = await import("./app.js");
      const { ApiError } = await import("./api.js");
      const $ = (id) => document.getElementById(id);
      $("dial-input").value = "0712";
      $("adm-block-input").value = "0700 111 222";
      $("contact-search").value = "pet";
      $("account-btn").click();
      $("status-btn").click();
      app.toast("Peter Mwangi is restored.");
      window.__answer = "none yet";
      app.ask("Disable Peter Mwangi?", "They stop signing in.", "Disable").then((a) => { window.__answer = a; });
      const open = [...document.querySelectorAll("dialog[open]")].map((d) => d.id).sort();
      if (how === "user") $("sign-out").click();
      else app.guarded(() => Promise.reject(new ApiError(401, "expired")));
      return open;
    }, how);
    assert.deepEqual(answer, ["account", "confirm", "status-menu"], how);
    await page.waitFor(() => !document.getElementById("login").hidden);
    // The question on screen was answered "no" by the sign-out.
    await page.waitFor(() => window.__answer === false);
    assert.deepEqual(await page.eval(() => ({
      open: [...document.querySelectorAll("dialog[open]")].map((d) => d.id),
      inputs: ["dial-input", "adm-block-input", "contact-search"].map((id) => document.getElementById(id).value),
      toast: document.getElementById("toast").hidden,
      kept: [document.getElementById("ws").value, document.getElementById("email").value],
    })), { open: [], inputs: ["", "", ""], toast: true, kept: ["", ""] }, how);
  }
});

test("the workspace field's suffix and the account's address come from the page's one service domain", async () => {
  const domain = await page.eval(async () => (await import("./api.js")).SERVICE_DOMAIN);
  assert.equal(await page.text("#ws-domain"), "." + domain);
  await restart(page, service, SESSION);
  await page.waitFor(() => !document.getElementById("home").hidden);
  assert.equal(await page.text("#acc-phone"), `Extension 1001 · acme.${domain}`);
});
