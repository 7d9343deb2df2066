#!/usr/bin/env node
// Runs the test PBX in the foreground, for suites or people that are not node
// tests. Prints one JSON line once it is up:
//   {"wsUrl", "domain", "host", "port", "udp", "certFile", "caFile", "dir", "users"}
// then the SIP messages it relays (first lines only) until SIGINT, SIGTERM or
// the end of standard input, when it stops and removes its directory.
//
//   node tests/pbx/run-pbx.mjs --user 1001:secret1 --user 1002:secret2 [--port 443]
//       [--host 127.0.0.1] [--domain sip.orvanta.app] [--udp-port N] [--quiet]
import { startPbx } from "./pbx.mjs";

const args = process.argv.slice(2);
const users = {};
const opts = {};
let quiet = false;
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  const value = () => {
    if (i + 1 >= args.length) throw new Error(`${a} needs a value`);
    return args[++i];
  };
  if (a === "--user") {
    const v = value();
    const c = v.indexOf(":");
    if (c <= 0) throw new Error("--user takes NAME:PASSWORD");
    users[v.slice(0, c)] = v.slice(c + 1);
  } else if (a === "--port") opts.port = Number(value());
  else if (a === "--host") opts.host = value();
  else if (a === "--domain") opts.domain = value();
  else if (a === "--udp-port") opts.udpPort = Number(value());
  else if (a === "--quiet") quiet = true;
  else throw new Error(`unknown option ${a}`);
}

const pbx = await startPbx({ ...opts, users });
process.stdout.write(
  JSON.stringify({
    wsUrl: pbx.wsUrl,
    domain: pbx.domain,
    host: pbx.host,
    port: pbx.port,
    udp: `${pbx.udpHost}:${pbx.udpPort}`,
    certFile: pbx.certFile,
    caFile: pbx.caFile,
    dir: pbx.dir,
    users: Object.keys(users),
  }) + "\n",
);
let shown = 0;
const timer = quiet
  ? null
  : setInterval(() => {
      for (const m of pbx.messages().slice(shown)) process.stderr.write(`${m.source} ${m.start}\n`);
      shown = pbx.messages().length;
    }, 200);

let stopping = false;
async function finish() {
  if (stopping) return;
  stopping = true;
  if (timer) clearInterval(timer);
  await pbx.stop();
  process.exit(0);
}
process.on("SIGINT", finish);
process.on("SIGTERM", finish);
process.stdin.on("end", finish);
process.stdin.resume();
