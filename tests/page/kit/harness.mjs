// The page tests' side of orvanta-pagetest: a connection to the runner on the
// file descriptor it passes, and handles on real Orvanta windows, this
// runner's own or one that a page-test process under another runner serves.
import net from "node:net";
import path from "node:path";
import { errorText, jsonLink } from "./lines.mjs";

const fd = Number(process.env.ORVANTA_PAGETEST_FD);
if (!Number.isInteger(fd)) throw new Error("run page tests through orvanta-pagetest");

const sock = new net.Socket({ fd, readable: true, writable: true });
const fakes = new Map();
const runner = jsonLink(sock, (msg) => {
  if (msg.type === "call") answerCall(msg);
});
// The socket must not keep node alive once the tests are done.
sock.unref();

async function answerCall(msg) {
  const handler = fakes.get(msg.cmd);
  const out = { type: "answer", id: msg.id };
  try {
    const v = await handler(msg.args, { win: msg.win });
    if (v && typeof v === "object" && v.binary !== undefined) out.binary = Buffer.from(v.binary).toString("base64");
    else out.value = v === undefined ? null : v;
  } catch (e) {
    out.error = errorText(e);
  }
  runner.send(out);
}

// A request to the runner; the socket keeps node alive while one waits.
async function request(op, fields = {}) {
  sock.ref();
  try {
    return await runner.request({ op, ...fields });
  } finally {
    if (runner.waiting() === 0) sock.unref();
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until `fn`, run here in the test (against a fake service, say), holds.
export async function until(fn, what = String(fn), timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`not within ${timeoutMs} ms: ${what}`);
    await sleep(20);
  }
}

// Answers the native command `name` in the test instead of natively. The
// handler gets the command's arguments; it returns the reply value, throws a
// string for an error text, or returns { binary: Buffer } for bytes. Pass
// null to hand the command back to the shell.
export async function fakeCommand(name, handler) {
  if (handler) fakes.set(name, handler);
  else fakes.delete(name);
  await request("fake", { cmd: name, on: !!handler });
}

class Page {
  #send;
  // `send(op, fields)` carries the page's requests: to this process's runner,
  // or to a page another process serves (remotePage).
  constructor(win, send = request) {
    this.win = win;
    this.#send = send;
  }
  // Runs fn (a function or its source) in the page's main world, awaits it and
  // returns its JSON result. Arguments must be JSON values.
  eval(fn, ...args) {
    return this.#send("eval", { win: this.win, fn: String(fn), args });
  }
  // Polls fn in the page until it returns a truthy value.
  async waitFor(fn, timeoutMs = 5000, ...args) {
    const end = Date.now() + timeoutMs;
    let last;
    for (;;) {
      last = await this.eval(fn, ...args);
      if (last) return last;
      if (Date.now() > end) throw new Error(`waitFor timed out after ${timeoutMs} ms: ${String(fn).slice(0, 200)}`);
      await sleep(50);
    }
  }
  click(selector) {
    return this.eval((sel) => {
      const e = document.querySelector(sel);
      if (!e) throw new Error("no element " + sel);
      e.click();
      return true;
    }, selector);
  }
  // Types into an input as a user would: focus, set value, input event.
  type(selector, text) {
    return this.eval((sel, t) => {
      const e = document.querySelector(sel);
      if (!e) throw new Error("no element " + sel);
      e.focus();
      e.value = t;
      e.dispatchEvent(new Event("input", { bubbles: true }));
      e.dispatchEvent(new Event("change", { bubbles: true }));
      return true;
    }, selector, text);
  }
  text(selector) {
    return this.eval((sel) => {
      const e = document.querySelector(sel);
      return e ? e.textContent : null;
    }, selector);
  }
  // Calls a bridge operation from the page and reports how it settled.
  invoke(cmd, args) {
    return this.eval(
      async (c, a) => {
        try {
          const v = await window.__ORVANTA__.invoke(c, a === null ? undefined : a);
          if (v instanceof ArrayBuffer) return { ok: true, binary: Array.from(new Uint8Array(v)) };
          return { ok: true, value: v };
        } catch (e) {
          return { ok: false, error: e };
        }
      },
      cmd,
      args === undefined ? null : args,
    );
  }
  screenshot(name) {
    return this.#send("screenshot", { win: this.win, name });
  }
  resize(width, height) {
    return this.#send("resize", { win: this.win, width, height });
  }
  geometry() {
    return this.#send("geometry", { win: this.win });
  }
  reload() {
    return this.#send("reload", { win: this.win });
  }
  load(p) {
    return this.#send("load", { win: this.win, path: p });
  }
  focus() {
    return this.#send("focus", { win: this.win });
  }
  minimize() {
    return this.#send("minimize", { win: this.win });
  }
  // Presses and releases one key through the toolkit, as the keyboard does:
  // a key name ("Tab", "Return", "Escape", "space") or one character, with
  // optional "shift+", "ctrl+", "alt+" in front. The page handles it a moment
  // later: wait for its effect.
  key(name) {
    return this.#send("key", { win: this.win, key: name });
  }
  close() {
    return this.#send("close", { win: this.win });
  }
}

// Makes the web view accept `pem` (one certificate, PEM) for `host`, as the
// runner's --webview-cert does, for a certificate made while the test runs
// (the test PBX's). Applies to every window, open or opened later.
export async function trustCertificate(host, pem) {
  await request("webview-cert", { host, pem });
}

// Sets a toolkit setting of the desktop (GtkSettings), as a desktop theme
// or preference change would: "gtk-theme-name", "gtk-application-prefer-dark-theme".
export async function gtkSetting(name, value) {
  await request("gtk-setting", { name, value });
}

// URLs handed to the desktop's opener so far (recorded by the runner, never launched).
export function openedUrls() {
  return request("opened");
}

// Serves `page` to another process on `sock`: each of its requests
// { id, op, ...fields } goes to this process's runner as one for that page.
export function servePage(sock, page) {
  const link = jsonLink(sock, ({ id, op, ...fields }) => link.reply(id, () => request(op, { ...fields, win: page.win })));
}

// The page another process serves on `sock` (servePage), with every method of
// a page of this process's own.
export function remotePage(sock) {
  const link = jsonLink(sock);
  return new Page(0, (op, fields) => link.request({ op, ...fields }));
}

// Opens a real main window on `path` of the embedded page and waits for the load.
export async function openPage({ path: p = "index.html" } = {}) {
  const win = await request("open", { path: p });
  return new Page(win);
}

export const screenshotsDir = process.env.ORVANTA_SCREENSHOTS || "screenshots";
export const sourceDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..", "..");
