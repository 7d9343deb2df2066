// A page in a second orvanta-pagetest process, driven from a phone test
// (phone.mjs, peerPhonePage): its own shell, so its own microphone and
// speaker (--audio-source, --audio-sink). Not a test file: it serves
// evaluation requests, one JSON line each, from the test that started it,
// and ends when that test hangs up.
import net from "node:net";
import { openPage } from "./harness.mjs";
import { onLines } from "./lines.mjs";

const port = Number(process.env.ORVANTA_PEER_PORT);
if (!Number.isInteger(port)) throw new Error("phone-peer.mjs is started by kit/phone.mjs");

const page = await openPage();
const sock = net.connect(port, "127.0.0.1");
onLines(sock, (line) => {
  if (line) serve(JSON.parse(line));
});
sock.on("close", () => process.exit(0));
sock.on("error", () => process.exit(1));

async function serve(req) {
  let out;
  try {
    out = { id: req.id, value: await page.eval(req.fn, ...req.args) };
  } catch (e) {
    out = { id: req.id, error: String(e && e.message ? e.message : e) };
  }
  sock.write(JSON.stringify(out) + "\n");
}
