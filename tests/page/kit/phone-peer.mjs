// A page in a second orvanta-pagetest process, driven from a phone test
// (phone.mjs, peerPhonePage): its own shell, so its own microphone and
// speaker (--audio-source, --audio-sink). Not a test file: it serves its page
// to the test that started it (harness.mjs, servePage), and ends when that
// test hangs up.
import net from "node:net";
import { openPage, servePage } from "./harness.mjs";

const port = Number(process.env.ORVANTA_PEER_PORT);
if (!Number.isInteger(port)) throw new Error("phone-peer.mjs is started by kit/phone.mjs");

const page = await openPage();
const sock = net.connect(port, "127.0.0.1");
servePage(sock, page);
sock.on("close", () => process.exit(0));
sock.on("error", () => process.exit(1));
