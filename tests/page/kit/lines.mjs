// Calls fn with each complete line that arrives on a readable stream (the
// line without its "\n"); a partial line waits for the rest.
export function onLines(stream, fn) {
  let buf = "";
  stream.setEncoding("utf8");
  stream.on("data", (chunk) => {
    buf += chunk;
    let nl;
    while ((nl = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      fn(line);
    }
  });
}

// The text an error becomes on the wire: a thrown string as it is, else its message.
export const errorText = (e) => (typeof e === "string" ? e : String(e && e.message ? e.message : e));

// Requests and replies on a socket, one JSON object a line: the protocol of
// the page-test runner (runner.cpp) and of a page served to another process
// (harness.mjs, servePage). request(fields) sends { id, ...fields } and
// settles with the line { type: "reply", id, value } or { type: "reply", id,
// error } that answers it; reply(id, fn) answers such a request with what fn
// returns or the text of what it throws. Every other line goes to onMessage.
export function jsonLink(sock, onMessage = () => {}) {
  const pending = new Map();
  let nextId = 1;
  const send = (msg) => sock.write(JSON.stringify(msg) + "\n");
  onLines(sock, (line) => {
    if (!line) return;
    const msg = JSON.parse(line);
    if (msg.type !== "reply") return onMessage(msg);
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if ("error" in msg) p.reject(new Error(msg.error));
    else p.resolve(msg.value);
  });
  return {
    send,
    // How many requests still wait for their reply.
    waiting: () => pending.size,
    request(fields) {
      const id = nextId++;
      send({ id, ...fields });
      return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
    },
    async reply(id, fn) {
      try {
        const value = await fn();
        send({ type: "reply", id, value: value === undefined ? null : value });
      } catch (e) {
        send({ type: "reply", id, error: errorText(e) });
      }
    },
  };
}
