// The page as a screen reader gets it from the desktop's accessibility bus
// (AT-SPI): run with the bus and the toolkit's bridge on (with-a11y-bus.sh),
// the tree of this very process is read by tests/page/kit/atspi-tree.py. Every
// control is named with the label the page gives it, rows are list items named
// by their text, the call screen and the sheets are named dialogs, and the
// call's changes and the toasts reach the screen reader through live regions.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { openPage, sourceDir, sleep } from "./kit/harness.mjs";
import { FakeService, DEMO_SESSION, restart } from "./kit/service.mjs";
import { onLines } from "./kit/lines.mjs";

const PY = "/usr/bin/python3";
const READER = sourceDir + "/tests/page/kit/atspi-tree.py";
// The shell runs in the runner, this test's parent process.
const APP = String(process.ppid);

const service = await new FakeService().install();
const page = await openPage();
after(() => page.close());
await page.resize(900, 760);
await restart(page, service, DEMO_SESSION);
await page.waitFor(() => document.querySelectorAll("#recents li .who").length > 0);

const tree = () => new Promise((resolve, reject) => {
  execFile(PY, [READER, APP], { maxBuffer: 64 << 20 }, (err, out) => {
    if (err) return reject(err);
    const t = JSON.parse(out);
    if (!Array.isArray(t)) return reject(new Error(t.error));
    resolve(t);
  });
});
const norm = (s) => String(s).replace(/\s+/g, " ").trim();
const byId = (t, id) => t.find((n) => n.attrs.id === id);

// The tree once the page shows what `ready` waits for (the bridge follows
// the page a moment later).
async function treeWhen(ok, what) {
  let last = "";
  for (let i = 0; i < 100; i++) {
    try {
      const t = await tree();
      if (ok(t)) return t;
    } catch (e) {
      // The application may not be on the bus yet, or an object went away
      // while it was read: read again.
      last = String(e.message || e).slice(0, 300);
    }
    await sleep(100);
  }
  throw new Error(`the accessibility tree never showed ${what} ${last}`);
}

// The visible controls and rows of the page with the name the page gives
// each: aria-label, else the text of its label element, else its own text.
const controls = () => page.eval(() => {
  const norm = (s) => String(s).replace(/\s+/g, " ").trim();
  const textOf = (e) => {
    let s = "";
    for (const n of e.childNodes) {
      if (n.nodeType === 3) s += " " + n.textContent;
      else if (n.nodeType === 1 && n.getAttribute("aria-hidden") !== "true" && !(n instanceof HTMLInputElement)) s += " " + textOf(n);
    }
    return s;
  };
  const out = [];
  for (const e of document.querySelectorAll("button, input, [tabindex]")) {
    if (e.getClientRects().length === 0 || e.closest("[inert]")) continue;
    const label = e.getAttribute("aria-label") ||
      (e.labels && e.labels[0] ? textOf(e.labels[0]) : "") || textOf(e);
    out.push({ id: e.id, tag: e.tagName.toLowerCase(), name: norm(label) });
  }
  return out;
});

const ROLES = { button: ["push button", "toggle button", "combo box"], input: ["entry", "password text"], li: ["list item"] };

test("every visible control and row is in the tree with the page's own label", async () => {
  for (const tab of ["recents", "contacts"]) {
    await page.eval((t) => { document.querySelector(`.tabbar [data-tab="${t}"]`).click(); return true; }, tab);
    await page.waitFor((t) => document.querySelectorAll(`#${t} li .who`).length > 0, 5000, tab);
    const want = await controls();
    const missing = (t) => {
      const out = [];
      for (const c of want) {
        const roles = ROLES[c.tag];
        const hit = c.id ? [byId(t, c.id)].filter(Boolean) : t.filter((n) => norm(n.name) === c.name && roles.includes(n.role));
        if (!hit.length || norm(hit[0].name) !== c.name || !roles.includes(hit[0].role)) {
          out.push(`${c.tag}#${c.id} "${c.name}" -> ${hit.length ? `${hit[0].role} "${hit[0].name}"` : "absent"}`);
        }
      }
      return out;
    };
    // The bridge follows the page a moment later: read until the list is in
    // and every control checks out, or report what is still wrong.
    let t = await treeWhen((x) => x.some((n) => n.attrs.id === tab && n.role === "list"), `the ${tab} list`);
    for (let i = 0; i < 50 && missing(t).length; i++) {
      await sleep(100);
      t = await treeWhen(() => true, "the page");
    }
    assert.deepEqual(missing(t), [], tab);
    // Rows are items of a list, named by what they say.
    const list = byId(t, tab);
    const items = t.slice(t.indexOf(list) + 1).filter((n) => n.depth === list.depth + 1 && n.role === "list item");
    assert.ok(items.length > 0);
    const titles = await page.eval((id) => [...document.querySelectorAll(`#${id} li .who b`)].map((b) => b.textContent), tab);
    assert.deepEqual(items.map((n) => titles.some((x) => norm(n.name).startsWith(x))), items.map(() => true));
  }
  // The sign-in form: each field named by its label.
  await restart(page, service, null);
  const t = await treeWhen((x) => byId(x, "login-btn"), "the sign-in screen");
  assert.deepEqual(["ws", "email", "password", "login-btn"].map((id) => [byId(t, id).role, norm(byId(t, id).name)]), [
    ["entry", "Workspace"], ["entry", "Email"], ["password text", "Password"], ["push button", "Sign in"],
  ]);
  assert.equal(byId(t, "login-error"), undefined); // hidden until there is an error
  assert.equal(norm(byId(t, "ws").description), ".orvanta.app");
  await restart(page, service, DEMO_SESSION);
  await page.waitFor(() => document.querySelectorAll("#recents li .who").length > 0 && window.__phone);
});

// Listens to the live regions of the app through the bus, as a screen reader
// does. The page is read once first, as a screen reader does when it
// arrives: the web view reports changes only for what has been read.
async function listen() {
  await treeWhen(() => true, "the page");
  const reader = spawn(PY, [READER, APP, "events"], { stdio: ["pipe", "pipe", "inherit"] });
  const seen = [];
  let ready;
  const started = new Promise((r) => { ready = r; });
  onLines(reader.stdout, (line) => {
    if (!line) return;
    const e = JSON.parse(line);
    if (e.type === "ready") ready();
    else seen.push(e);
  });
  await started;
  return {
    seen,
    // Waits until a live region said `text` (bounded, for a broken path).
    async heard(text, timeoutMs = 10000) {
      const end = Date.now() + timeoutMs;
      for (;;) {
        const hit = seen.find((e) => norm(e.text) === text);
        if (hit) return hit;
        if (Date.now() > end) return null;
        await sleep(50);
      }
    },
    async stop() {
      reader.stdin.end();
      await new Promise((r) => reader.on("exit", r));
    },
  };
}

test("the call screen is a dialog named by the caller, Answer has the focus, and each change is announced", async () => {
  const ear = await listen();
  const steps = [
    ["Incoming call from Baraka Otieno", () => { window.__phone.ring("0722418305", "Baraka Otieno"); }],
    ["Connected", () => { document.getElementById("btn-answer").click(); }],
    ["On hold", () => { document.getElementById("btn-hold").click(); }],
    ["Call resumed", () => { document.getElementById("btn-hold").click(); }],
    ["Call ended", () => { document.getElementById("btn-hangup").click(); }],
  ];
  const missed = [];
  let mid;
  try {
    for (const [text, act] of steps) {
      await page.eval(`() => { (${act})(); return true; }`);
      const hit = await ear.heard(text);
      if (!hit || hit.id !== "announce" || hit.live !== "polite") missed.push(text);
      if (text.startsWith("Incoming")) {
        mid = await treeWhen((t) => byId(t, "call") && byId(t, "btn-answer")?.states.includes("focused"), "the ringing call");
      }
    }
  } finally {
    await ear.stop();
  }
  assert.deepEqual(missed, [], "not announced: " + JSON.stringify(ear.seen));
  const dialog = byId(mid, "call");
  assert.deepEqual([dialog.role, norm(dialog.name)], ["dialog", "Baraka Otieno"]);
  const live = byId(mid, "announce");
  assert.deepEqual([live.role, live.attrs.live], ["status bar", "polite"]);
  // The home screen behind the call is out of the screen reader's way.
  assert.equal(byId(mid, "account-btn"), undefined);
  // Mute, Keypad and Hold say whether they are on.
  await page.eval(() => { window.__phone.ring("0722418305", "Baraka Otieno"); document.getElementById("btn-answer").click(); return true; });
  await page.waitFor(() => !document.getElementById("call-controls").hidden);
  await page.eval(() => { document.getElementById("btn-mute").click(); return true; });
  const t = await treeWhen((x) => byId(x, "btn-mute")?.states.includes("pressed"), "Mute pressed");
  assert.deepEqual(["btn-mute", "btn-keypad", "btn-hold"].map((id) => [byId(t, id).role, byId(t, id).name, byId(t, id).states.includes("pressed")]), [
    ["toggle button", "Mute", true], ["toggle button", "Keypad", false], ["toggle button", "Hold", false],
  ]);
  await page.eval(() => { document.getElementById("btn-hangup").click(); return true; });
  await page.waitFor(() => document.getElementById("call").hidden);
});

test("toasts reach the screen reader as a polite live region", async () => {
  const text = "Could not change your status.";
  const ear = await listen();
  let hit;
  try {
    await page.eval(async (x) => { (await import("./app.js")).toast(x); return true; }, text);
    hit = await ear.heard(text);
  } finally {
    await ear.stop();
  }
  assert.ok(hit, "the toast was not announced: " + JSON.stringify(ear.seen));
  assert.equal(hit.live, "polite");
  const t = await treeWhen((x) => byId(x, "toast"), "the toast");
  assert.deepEqual([byId(t, "toast").role, byId(t, "toast").attrs.live], ["status bar", "polite"]);
});

test("sheets are dialogs named by their heading, with the focus inside", async () => {
  await page.eval(async () => { (await import("./app.js")).ask("Disable Baraka Otieno?", "They stop signing in.", "Disable"); return true; });
  const t = await treeWhen((x) => byId(x, "confirm") && byId(x, "confirm-cancel")?.states.includes("focused"), "the question");
  const sheet = byId(t, "confirm");
  assert.deepEqual([sheet.role, norm(sheet.name), norm(sheet.description)], ["dialog", "Disable Baraka Otieno?", "They stop signing in."]);
  assert.deepEqual(["confirm-ok", "confirm-cancel"].map((id) => norm(byId(t, id).name)), ["Disable", "Cancel"]);
  await page.eval(() => { document.getElementById("confirm-cancel").click(); return true; });
  await page.eval(() => { document.getElementById("status-btn").click(); return true; });
  const s = await treeWhen((x) => byId(x, "status-menu"), "the status menu");
  assert.deepEqual([byId(s, "status-menu").role, norm(byId(s, "status-menu").name)], ["dialog", "My status"]);
  await page.eval(() => { document.getElementById("status-menu").close(); return true; });
});
