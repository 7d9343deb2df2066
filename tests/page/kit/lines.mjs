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
