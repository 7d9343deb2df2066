// A stand-in for the service's HTTPS API that page tests reach through the
// real native `api` command: a test CA and a certificate for api.orvanta.app
// made with openssl, and an HTTP/2 (or HTTP/1.1, as ALPN decides) server on
// 127.0.0.1 whose answers come from a route table in the test.
//
//   makeTestCa(dir)                      DIR/ca.pem, DIR/server.pem, DIR/server.key
//   const s = await serveBackend(dir, port, (req) => ({ status, body }))
//   s.requests                           every request: { method, path, headers, body }
//   await s.close()
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http2 from "node:http2";
import path from "node:path";

function openssl(dir, ...args) {
  execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
}

export function makeTestCa(dir) {
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  openssl(dir, "req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=Orvanta Backend Test CA",
    "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  fs.writeFileSync(path.join(dir, "server.ext"),
    "subjectAltName=DNS:api.orvanta.app\nbasicConstraints=CA:FALSE\n" +
    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  openssl(dir, "req", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=api.orvanta.app");
  openssl(dir, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-out", "server.pem", "-days", "2", "-extfile", "server.ext");
}

export async function serveBackend(dir, port, answer) {
  const requests = [];
  const server = http2.createSecureServer({
    key: fs.readFileSync(path.join(dir, "server.key")),
    cert: fs.readFileSync(path.join(dir, "server.pem")),
    allowHTTP1: true,
  }, (req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const r = { method: req.method, path: req.url, headers: req.headers, body: Buffer.concat(chunks).toString("utf8") };
      requests.push(r);
      let out;
      try {
        out = await answer(r);
      } catch (e) {
        out = { status: 500, body: JSON.stringify({ message: String(e && e.message) }) };
      }
      res.writeHead(out.status, out.body ? { "content-type": "application/json" } : {});
      res.end(out.body || "");
    });
  });
  const sessions = new Set();
  server.on("session", (s) => {
    sessions.add(s);
    s.on("error", () => {});
    s.on("close", () => sessions.delete(s));
  });
  const sockets = new Set();
  server.on("secureConnection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  server.on("tlsClientError", () => {});
  await new Promise((resolve, reject) => server.listen(port, "127.0.0.1", resolve).once("error", reject));
  return {
    requests,
    close: () => new Promise((r) => {
      server.close(() => r());
      // Open HTTP/2 sessions would keep close() waiting.
      for (const s of sessions) s.destroy();
      for (const s of sockets) s.destroy();
    }),
  };
}
