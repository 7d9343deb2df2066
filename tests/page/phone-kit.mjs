// Shared pieces of the softphone's page tests: a page holding one Phone (the
// real module from the asset table), its recorded events, and optional test
// doubles that tests choose case by case:
//   clock: "manual"  the reconnect timer is armed but fires only on fire()
//   media: "stub"    a session description handler that offers a fixed SDP
//                    and has no peer connection (signalling tests only)
//   mic:   "fake"    getUserMedia gives an empty stream
//          "refuse"  getUserMedia fails as a refused permission does
//          "gate"    getUserMedia waits until the test calls T.releaseMic()
import { openPage } from "./harness.mjs";

// Runs in the page: creates window.T with the phone and its recorders.
async function setUp(opts) {
  const { Phone, MESSAGES, ICE_GATHERING_TIMEOUT_MS, ICE_SERVERS, holdModifier } = await import("/phone.js");
  const T = {
    events: [],
    armed: [],
    pending: null,
    MESSAGES,
    ICE_GATHERING_TIMEOUT_MS,
    ICE_SERVERS,
    holdModifier,
    getUserMediaCalls: 0,
  };
  window.T = T;
  const options = {};
  if (opts.clock === "manual") {
    options.timers = {
      set(fn, ms) {
        const handle = { fn, ms };
        T.armed.push(ms);
        T.pending = handle;
        return handle;
      },
      clear(handle) {
        if (T.pending === handle) T.pending = null;
      },
    };
    T.fire = () => {
      const h = T.pending;
      if (!h) throw new Error("no reconnect is armed");
      T.pending = null;
      h.fn();
    };
  }
  if (opts.media === "stub") {
    const SDP = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 9 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";
    class StubHandler {
      close() {}
      async getDescription(options, modifiers = []) {
        let d = { type: "offer", sdp: SDP };
        for (const m of modifiers) d = await m(d);
        return { body: d.sdp, contentType: "application/sdp" };
      }
      hasDescription(contentType) {
        return contentType === "application/sdp";
      }
      async setDescription() {}
      async rollbackDescription() {}
      sendDtmf() {
        return false;
      }
    }
    options.sessionDescriptionHandlerFactory = () => new StubHandler();
  }
  if (opts.mic) {
    // T.micMode may be changed by a test: "fake", "refuse", or "gate" (the
    // request waits until T.releaseMic()).
    T.micMode = opts.mic;
    T.micGate = [];
    T.releaseMic = () => {
      for (const r of T.micGate.splice(0)) r();
    };
    MediaDevices.prototype.getUserMedia = async () => {
      T.getUserMediaCalls++;
      if (T.micMode === "gate") await new Promise((r) => T.micGate.push(r));
      if (T.micMode === "refuse") throw new DOMException("Permission denied", "NotAllowedError");
      return new MediaStream();
    };
  }
  const phone = new Phone(options);
  T.phone = phone;
  for (const name of ["state", "incoming", "outgoing", "established", "ended"]) {
    phone.on(name, (detail) => T.events.push(detail === undefined || detail === null ? [name] : [name, detail]));
  }
  // Runs an operation of the phone and reports how it settled.
  T.run = async (op, ...args) => {
    try {
      const value = await phone[op](...args);
      return { ok: true, value: value === undefined ? null : value };
    } catch (e) {
      return { ok: false, error: e && e.message !== undefined ? e.message : String(e) };
    }
  };
  return true;
}

// Opens a window with a fresh Phone. Returns the page with helpers:
//   run(op, ...args)   → { ok, value } or { ok: false, error }
//   events()           the events so far, [name, detail] each
//   state()            phone.state
//   waitState(s)       until phone.state is s
//   waitEvent(name, n) until the n-th event of that name (default 1)
export async function phonePage(opts = {}) {
  const page = await openPage();
  await page.eval(setUp, opts);
  page.run = (op, ...args) => page.eval((o, a) => window.T.run(o, ...a), op, args);
  page.events = () => page.eval(() => window.T.events);
  page.clearEvents = () => page.eval(() => (window.T.events = []).length);
  page.state = () => page.eval(() => window.T.phone.state);
  page.waitState = (s, timeoutMs = 10000) => page.waitFor((want) => window.T.phone.state === want, timeoutMs, s);
  page.waitEvent = (name, n = 1, timeoutMs = 10000) =>
    page.waitFor((nm, k) => window.T.events.filter((e) => e[0] === nm).length >= k, timeoutMs, name, n);
  page.armed = () => page.eval(() => window.T.armed);
  page.fire = () => page.eval(() => window.T.fire());
  page.hasPending = () => page.eval(() => window.T.pending !== null);
  page.flags = () =>
    page.eval(() => {
      const p = window.T.phone;
      return { session: !!p.session, incoming: p.incoming, muted: p.muted, held: p.held, state: p.state };
    });
  return page;
}

// Starts the phone of `page` with `cfg` and waits until it is registered.
export async function register(page, cfg) {
  const r = await page.run("start", cfg);
  if (!r.ok) throw new Error("start failed: " + r.error);
  await page.waitState("registered");
}
