// End-to-end page tests reach the backend through the real native `api`
// command, whose trusted roots and API base are runner options. The CA is made
// while the test runs, so a test file importing this module is run twice:
// first under the runner ctest started, where this module makes a test CA and
// picks a port, then starts another runner on the same file with
//   --ca CA --api-base https://api.orvanta.app:PORT --resolve api.orvanta.app:PORT:127.0.0.1
// and ends with its exit status; in that second run `backend` tells the file
// where to serve (tests/services/backend.mjs), and the tests themselves run.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fakeCommand, screenshotsDir } from "./harness.mjs";
import { makeTestCa, serveBackend } from "../../services/backend.mjs";

const ENV = "ORVANTA_E2E_BACKEND";

async function freePort() {
  const s = net.createServer();
  await new Promise((resolve, reject) => s.listen(0, "127.0.0.1", resolve).once("error", reject));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

if (!process.env[ENV]) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvanta-e2e-"));
  let code = 1;
  try {
    makeTestCa(dir);
    const port = await freePort();
    const runner = fs.readlinkSync(`/proc/${process.ppid}/exe`);
    // setpriv ends the second runner with this process, whatever ends it.
    const child = spawn("setpriv", ["--pdeathsig", "KILL", "--", runner,
      "--screenshots", path.resolve(screenshotsDir),
      "--ca", path.join(dir, "ca.pem"),
      "--api-base", `https://api.orvanta.app:${port}`,
      "--resolve", `api.orvanta.app:${port}:127.0.0.1`,
      process.argv[1],
    ], {
      env: { ...process.env, [ENV]: JSON.stringify({ dir, port }) },
      // fd 3 is this process's own runner's: the child must not hold it.
      stdio: ["ignore", "inherit", "inherit", "ignore"],
    });
    code = await new Promise((r) => child.once("exit", (c) => r(c ?? 1)));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  process.exit(code);
}

const { dir, port } = JSON.parse(process.env[ENV]);

// Serves `service` (a FakeService of service.mjs: routes answering
// { method, path, body }) over real HTTPS where the runner's API base points.
export async function startBackend(service) {
  return serveBackend(dir, port, (req) => service.answer(req));
}

// The stored session: an in-memory credential store behind the three session
// commands (no keyring runs in the test namespace; the vault has tests of its
// own), one item per window so that two windows can be two signed-in people.
// `stored` and `log` are the first window's.
export async function memoryVault() {
  const vault = { items: new Map(), logs: new Map() };
  const log = (win, op) => {
    if (!vault.logs.has(win)) vault.logs.set(win, []);
    vault.logs.get(win).push(op);
  };
  await fakeCommand("session_load", (a, { win }) => { log(win, "load"); return vault.items.get(win) ?? null; });
  await fakeCommand("session_save", ({ value }, { win }) => { log(win, "save"); vault.items.set(win, value); return null; });
  await fakeCommand("session_clear", (a, { win }) => { log(win, "clear"); vault.items.delete(win); return null; });
  Object.defineProperty(vault, "stored", { get: () => [...vault.items.values()][0] ?? null });
  Object.defineProperty(vault, "log", { get: () => [...vault.logs.values()][0] ?? [] });
  return vault;
}
