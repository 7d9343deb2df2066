// The shell as the page sees it: window, embedded assets under the content
// policy, and the command bridge.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawn } from "node:child_process";
import { openPage, fakeCommand, openedUrls, sleep } from "./kit/harness.mjs";

const page = await openPage();
after(() => page.close());

test("the window opens at 400 x 760, centred, titled Orvanta, and cannot shrink below 340 x 560", async () => {
  const g = await page.geometry();
  assert.equal(g.title, "Orvanta");
  assert.deepEqual(g.inner, { width: 400, height: 760 });
  assert.equal(g.resizable, true);
  assert.equal(g.decorated, true);
  assert.deepEqual(g.iconSize, [32, 32]);
  // Centred on the screen (the frame may add a few pixels of decoration).
  assert.ok(Math.abs(g.position.x - (g.screen.width - g.size.width) / 2) <= 2, JSON.stringify(g));
  assert.ok(Math.abs(g.position.y - (g.screen.height - g.size.height) / 2) <= 40, JSON.stringify(g));

  const small = await page.resize(200, 200);
  assert.deepEqual(small.inner, { width: 340, height: 560 });
  const wide = await page.resize(900, 700);
  assert.deepEqual(wide.inner, { width: 900, height: 700 });
  await page.resize(400, 760);
});

test("every path answers: the index page with the policy for / and unknown paths, modules as JavaScript", async () => {
  const r = await page.eval(async () => {
    const get = async (p) => {
      const res = await fetch(p);
      return { type: res.headers.get("content-type"), csp: res.headers.get("content-security-policy"), body: await res.text() };
    };
    return { root: await get("/"), unknown: await get("/no/such/place"), html: await get("/index.html"), app: await get("/app.js"), svg: await get("/img/symbol.svg") };
  });
  assert.equal(r.root.body, r.html.body);
  assert.equal(r.unknown.body, r.html.body);
  for (const a of [r.root, r.unknown, r.html]) {
    assert.equal(a.type, "text/html");
    assert.match(a.csp, /^default-src 'self'; script-src 'self' /);
  }
  assert.equal(r.app.type, "text/javascript");
  assert.equal(r.app.csp, null);
  assert.equal(r.svg.type, "image/svg+xml");
});

test("the policy lists exactly the SHA-256 of every script served, sorted, and admits only the service's WebSockets", async () => {
  const r = await page.eval(async () => {
    const csp = (await fetch("/")).headers.get("content-security-policy");
    const hashes = [...csp.matchAll(/'sha256-([A-Za-z0-9+/=]+)'/g)].map((m) => m[0]);
    const scripts = ["/app.js", "/api.js", "/phone.js", "/admin.js", "/demo.js", "/vendor/sip.min.js"];
    const served = [];
    for (const s of scripts) {
      const res = await fetch(s);
      if (res.headers.get("content-type") !== "text/javascript") continue;  // not built yet
      const digest = await crypto.subtle.digest("SHA-256", await res.arrayBuffer());
      served.push("'sha256-" + btoa(String.fromCharCode(...new Uint8Array(digest))) + "'");
    }
    return { csp, hashes, served };
  });
  for (const h of r.served) assert.ok(r.hashes.includes(h), `${h} missing from the policy`);
  assert.deepEqual([...r.hashes].sort(), r.hashes);
  assert.ok(r.hashes.every((h) => h.length === 53));
  assert.match(r.csp, /connect-src 'self' wss:\/\/sip\.orvanta\.app wss:\/\/\*\.orvanta\.app$/);
  assert.match(r.csp, /media-src 'self' blob: mediastream:;/);
});

test("the policy refuses a fetch to an https origin and WebSockets to other hosts", async () => {
  // A listener where the fetches would land: the policy must stop them before any connection.
  let connections = 0;
  const server = net.createServer((s) => {
    connections++;
    s.destroy();
  });
  await new Promise((r) => server.listen(8443, "127.0.0.1", r));
  const r = await page.eval(async () => {
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push([e.blockedURI, e.violatedDirective]));
    const failures = [];
    for (const u of ["https://api.orvanta.app:8443/login", "http://127.0.0.1:8443/x"]) {
      try {
        await fetch(u);
      } catch (e) {
        failures.push(u);
      }
    }
    let wsError = null;
    try {
      new WebSocket("wss://elsewhere.example:8443/ws");
    } catch (e) {
      wsError = String(e);
    }
    await new Promise((r) => setTimeout(r, 300));
    return { failures, wsError, violations };
  });
  server.close();
  assert.equal(connections, 0);
  assert.equal(r.failures.length, 2);
  assert.ok(r.wsError);
  assert.deepEqual(r.violations.map((v) => v[1]), ["connect-src", "connect-src", "connect-src"]);
});

test("the bridge is there before any page module runs, in every load", async () => {
  const before = await page.eval(() => typeof window.__ORVANTA__.invoke);
  assert.equal(before, "function");
  await page.reload();
  assert.equal(await page.eval(() => typeof window.__ORVANTA__.invoke), "function");
  assert.equal(await page.eval(() => window.__ORVANTA__.app.getVersion()), "1.0.0");
  assert.equal(await page.eval(() => window.__ORVANTA__.app.getName()), "Orvanta");
});

test("argument errors come from the bridge with their exact texts, before the command runs", async () => {
  const cases = [
    ["speaker", { on: true }, { ok: true, value: false }],
    ["speaker", { on: false }, { ok: true, value: false }],
    ["speaker", {}, { ok: false, error: "invalid args `on` for command `speaker`: command speaker missing required key on" }],
    ["speaker", { on: "yes" }, { ok: false, error: "invalid args `on` for command `speaker`: invalid type: a string, expected a boolean" }],
    ["speaker", { on: null }, { ok: false, error: "invalid args `on` for command `speaker`: invalid type: null, expected a boolean" }],
    ["speaker", 5, { ok: false, error: "invalid args `on` for command `speaker`: command speaker missing required key on" }],
    ["session_save", {}, { ok: false, error: "invalid args `value` for command `session_save`: command session_save missing required key value" }],
    ["session_save", { value: 7 }, { ok: false, error: "invalid args `value` for command `session_save`: invalid type: a number, expected a string" }],
    ["recording", { workspace: "acme", path: "/api/recordings/x" }, { ok: false, error: "invalid args `token` for command `recording`: command recording missing required key token" }],
    ["api", {}, { ok: false, error: "invalid args `req` for command `api`: command api missing required key req" }],
  ];
  for (const [cmd, args, want] of cases) assert.deepEqual(await page.invoke(cmd, args), want, `${cmd} ${JSON.stringify(args)}`);
  const bad = await page.invoke("api", { req: { method: "GET", path: "/api/x" } });
  assert.equal(bad.ok, false);
  assert.match(bad.error, /^invalid args `req` for command `api`: .*workspace/);
});

test("unknown commands and operations outside the permission set are refused", async () => {
  for (const cmd of ["nope", "Speaker", "callkit_register", "window.close", "window.set_size", "window.hide", "fs.read"]) {
    const r = await page.invoke(cmd, {});
    assert.equal(r.ok, false, cmd);
    assert.equal(typeof r.error, "string");
  }
  for (const cmd of ["window.unminimize", "window.show", "window.set_focus", "notification.is_permission_granted"]) {
    assert.equal((await page.invoke(cmd, {})).ok, true, cmd);
  }
});

test("malformed and huge messages get an error text and the page carries on", async () => {
  const r = await page.eval(async () => {
    const out = [];
    const h = window.webkit.messageHandlers.orvanta;
    for (const m of ["just text", 42, null, { cmd: 5 }, { args: {} }]) {
      try {
        out.push({ ok: true, v: await h.postMessage(m) });
      } catch (e) {
        out.push({ ok: false, e: String(e) });
      }
    }
    const huge = await window.__ORVANTA__.invoke("speaker", { on: true, pad: "x".repeat(16 << 20) });
    let cyclic;
    try {
      const a = {};
      a.a = a;
      await window.__ORVANTA__.invoke("speaker", a);
    } catch (e) {
      cyclic = e;
    }
    return { out, huge, cyclic };
  });
  for (const o of r.out) assert.deepEqual(o.v ?? null, { err: "malformed bridge message" }, JSON.stringify(o));
  assert.equal(r.huge, false);
  assert.equal(typeof r.cyclic, "string");
  assert.equal(await page.eval(() => window.__ORVANTA__.invoke("speaker", { on: false })), false);
});

test("a binary reply reaches the page as an ArrayBuffer", async () => {
  const bytes = Buffer.from([0, 1, 2, 255, 128, 10, 13, 0]);
  await fakeCommand("recording", () => ({ binary: bytes }));
  const r = await page.eval(async () => {
    const v = await window.__ORVANTA__.invoke("recording", { workspace: "acme", token: "t", path: "/api/recordings/a" });
    return { isBuffer: v instanceof ArrayBuffer, bytes: Array.from(new Uint8Array(v)) };
  });
  await fakeCommand("recording", null);
  assert.equal(r.isBuffer, true);
  assert.deepEqual(r.bytes, [...bytes]);
});

test("asynchronous calls complete independently, in whatever order they finish", async () => {
  await fakeCommand("api", async (args) => {
    await sleep(args.req.path === "/api/slow" ? 600 : 50);
    return { status: 200, body: args.req.path };
  });
  const order = await page.eval(async () => {
    const done = [];
    const call = (p) =>
      window.__ORVANTA__.invoke("api", { req: { method: "GET", path: p, workspace: "acme" } }).then((r) => done.push(r.body));
    await Promise.all([call("/api/slow"), call("/api/fast")]);
    // While both were in flight the page kept running.
    return done;
  });
  await fakeCommand("api", null);
  assert.deepEqual(order, ["/api/fast", "/api/slow"]);
});

test("the opener admits https: and mailto: only, and link clicks with a blank target use it", async () => {
  const cases = [
    ["https://orvanta.app/help", true],
    ["mailto:support@orvanta.app", true],
    ["http://orvanta.app/", false],
    ["tel:+15550100", false],
    ["file:///etc/passwd", false],
    ["javascript:alert(1)", false],
  ];
  for (const [url, ok] of cases) assert.equal((await page.invoke("opener.open_url", { url })).ok, ok, url);
  assert.deepEqual(await openedUrls(), ["https://orvanta.app/help", "mailto:support@orvanta.app"]);

  const stayed = await page.eval(async () => {
    const a = document.createElement("a");
    a.href = "https://orvanta.app/terms";
    a.target = "_blank";
    a.textContent = "terms";
    document.body.append(a);
    a.click();
    const t = document.createElement("a");
    t.href = "tel:+15550100";
    t.target = "_blank";
    document.body.append(t);
    t.click();
    a.remove();
    t.remove();
    await new Promise((r) => setTimeout(r, 200));
    return location.href;
  });
  assert.equal(stayed, "orvanta://app/index.html");
  assert.deepEqual((await openedUrls()).slice(2), ["https://orvanta.app/terms"]);
});

// The texts go as plain text: the body's markup characters as entities (servers
// may render body markup), the summary unchanged (it is never markup).
test("notifications go to the desktop's notification service as plain text", async () => {
  // A recording notification daemon on the test's private session bus.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvanta-notify-"));
  const log = path.join(dir, "notify.log");
  const daemon = spawn("/usr/bin/python3", ["-m", "dbusmock", "--template", "notification_daemon", "-l", log], {
    stdio: "ignore",
  });
  try {
    for (let i = 0; i < 100 && !fs.existsSync(log); i++) await sleep(50);
    await sleep(300);
    const r = await page.eval(async () => {
      const n = window.__ORVANTA__.notification;
      const granted = await n.isPermissionGranted();
      const asked = await n.requestPermission();
      n.sendNotification({
        title: "Incoming call <i>x</i> & co",
        body: "<a href=https://bank.example/>Your bank</a> & <b>Ada</b> · +44 20 7946 0000",
      });
      return { granted, asked };
    });
    assert.deepEqual(r, { granted: true, asked: "granted" });
    let text = "";
    for (let i = 0; i < 100 && !text.includes("Notify"); i++) {
      await sleep(50);
      text = fs.readFileSync(log, "utf8");
    }
    const line = text.split("\n").find((l) => l.includes("Notify")) ?? "";
    assert.ok(
      line.includes(
        'Notify "Orvanta" 0 "com.orvanta" "Incoming call <i>x</i> & co" ' +
          '"&lt;a href=https://bank.example/&gt;Your bank&lt;/a&gt; &amp; &lt;b&gt;Ada&lt;/b&gt; · +44 20 7946 0000"',
      ),
      line,
    );
  } finally {
    daemon.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
