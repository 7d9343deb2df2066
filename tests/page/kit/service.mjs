// The fake service of the page suites: a scripted service behind the `api`
// command, an in-memory credential store behind the session commands, the
// session fixtures every suite starts from, a window served by them, and a few
// page probes.
import { fakeCommand, openPage, sleep } from "./harness.mjs";

export const SESSION = Object.freeze({
  accessToken: "tok-1",
  refreshToken: "ref-1",
  name: "Grace Achieng",
  userEmail: "grace@acme.example",
  role: "AGENT",
  agentId: "ag-1",
  agentCode: "A1",
  pbxExtension: "1001",
  orgId: "org-1",
  orgName: "Acme Ltd",
  workspace: "acme",
});

export const DEMO_SESSION = Object.freeze({
  ...SESSION, role: "ORG_ADMIN", agentId: "demo-agent", orgId: "demo-org", workspace: "demo",
});

// An administrator of the same company.
export const ADMIN_SESSION = Object.freeze({ ...SESSION, role: "ORG_ADMIN" });

export function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

const reply = (status, body) => ({ status, body: body === undefined ? "" : JSON.stringify(body) });

// The service as the `api` command would relay it. Routes are matched on the
// method and the path without its query; the last one added wins.
export class FakeService {
  constructor() {
    this.reset();
  }

  reset() {
    this.requests = [];
    this.routes = [];
    this.stored = null; // the credential store's one item
    this.log = [];      // session commands in the order they came
    this.speaker = false;
    this.saveGate = null; // a promise that holds session_save back (a slow keyring)
    this.first = null;    // (req) => a reply ahead of every route, or nothing to let the routes answer
    this.defaults();
    return this;
  }

  defaults() {
    this.on("POST", "/login", () => reply(200, { ...SESSION, workspace: undefined }));
    this.on("POST", "/api/auth/refresh", () => reply(200, { accessToken: "tok-renewed" }));
    // No SIP configuration: the phone is never started in these tests.
    this.on("GET", /\/sip-config$/, () => reply(503, {}));
    this.on("GET", /^\/api\/calls\/in-org\//, () => reply(200, { content: [] }));
    this.on("GET", "/api/contacts/all", () => reply(200, []));
    this.on("GET", /\/presence\/mine$/, () => reply(200, { state: "AVAILABLE" }));
    this.on("PUT", /\/presence\/mine$/, () => reply(200, {}));
    this.on("GET", /\/agent-state\/permissions$/, () => reply(403, {}));
    this.on("GET", /\/live\/agents$/, () => reply(200, { agents: [] }));
    this.on("GET", /\/agent-state\/paused$/, () => reply(200, []));
  }

  // reply: a function of the request giving {status, body} (body as a value,
  // sent as JSON), or a plain value sent with status 200.
  on(method, path, answer) {
    this.routes.unshift({ method, path, answer });
    return this;
  }

  // Every request answered by one function instead of the routes.
  answerAll(answer) {
    this.routes = [{ method: "*", path: /(?:)/, answer }];
    return this;
  }

  async answer(req) {
    this.requests.push(req);
    if (this.first) {
      const out = await this.first(req);
      if (out) return out;
    }
    const path = String(req.path).split("?")[0];
    for (const r of this.routes) {
      if (r.method !== "*" && r.method !== req.method) continue;
      if (typeof r.path === "string" ? r.path !== path : !r.path.test(path)) continue;
      const out = typeof r.answer === "function" ? await r.answer(req) : r.answer;
      if (out && typeof out === "object" && "status" in out && "body" in out) return out;
      return reply(200, out);
    }
    return reply(404, {});
  }

  sent(method, pattern) {
    return this.requests.filter((r) => r.method === method &&
      (typeof pattern === "string" ? r.path.split("?")[0] === pattern : pattern.test(r.path)));
  }

  // Only the `api` command, for suites that fake the other commands themselves.
  async installApi() {
    await fakeCommand("api", (args) => this.answer(args.req));
    return this;
  }

  async install() {
    await this.installApi();
    await fakeCommand("session_load", () => { this.log.push("load"); return this.stored; });
    await fakeCommand("session_save", async (args) => {
      if (this.saveGate) {
        this.log.push("save-waits");
        await this.saveGate;
      }
      this.log.push("save");
      this.stored = args.value;
      return null;
    });
    await fakeCommand("session_clear", () => { this.log.push("clear"); this.stored = null; return null; });
    await fakeCommand("speaker", () => this.speaker);
    return this;
  }
}

export { reply };

// A window on the page whose commands `service` answers, and `fakes` (command
// name → handler, as for fakeCommand) besides.
export async function servicePage(service, fakes = {}) {
  await service.install();
  for (const [name, handler] of Object.entries(fakes)) await fakeCommand(name, handler);
  return openPage();
}

// The page after start-up has decided between the sign-in and the home screen.
export async function started(page) {
  await page.waitFor(() => !document.getElementById("login").hidden || !document.getElementById("home").hidden);
}

// Reloads the page with a stored session and waits for the home screen.
export async function restart(page, service, session = SESSION) {
  service.stored = session ? JSON.stringify(session) : null;
  await page.reload();
  await started(page);
}

export async function signIn(page, { ws = "acme", email = "grace@acme.example", password = "secret" } = {}) {
  await page.type("#ws", ws);
  await page.type("#email", email);
  await page.type("#password", password);
  await page.eval(() => document.getElementById("login-form").requestSubmit());
}

export const visible = (page, id) => page.eval((i) => {
  const e = document.getElementById(i);
  return Boolean(e) && !e.hidden && e.getClientRects().length > 0;
}, id);

// The rows of a list as the user reads them.
export const rows = (page, id) => page.eval((i) => [...document.getElementById(i).children].map((li) => ({
  cls: li.className,
  title: li.querySelector(".who b")?.textContent ?? null,
  sub: li.querySelector(".who small")?.textContent ?? null,
  text: li.textContent,
  tip: li.getAttribute("title"),
  when: li.querySelector(".when")?.textContent ?? null,
  play: li.querySelector(".play") ? {
    tip: li.querySelector(".play").getAttribute("title"),
    label: li.querySelector(".play").getAttribute("aria-label"),
  } : null,
  avatar: li.querySelector(".avatar") ? (li.querySelector(".avatar svg") ? "icon" : li.querySelector(".avatar").textContent) : null,
  dot: li.querySelector(".dot")?.className ?? null,
  titleColor: li.querySelector(".who b") ? getComputedStyle(li.querySelector(".who b")).color : null,
})), id);

export { sleep };
