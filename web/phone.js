// The softphone: keeps the user's extension registered with the PBX over a
// secure WebSocket, reconnects with back-off when the connection is lost, and
// carries at most one call at a time (audio over WebRTC).
//
// A Phone is an event source. Events and their detail:
//   "state"        "registered", "connecting" or "off"
//   "incoming"     { number, name } of the caller
//   "outgoing"     { number } being called
//   "established"  (none) the call is up and its audio wired
//   "ended"        (none) the call is over, whatever the reason
import { UserAgent, Registerer, RegistererState, Inviter, SessionState } from "./vendor/sip.min.js";
import { SERVICE_DOMAIN } from "./api.js";

// How long an offer or answer waits for ICE candidates. The PBX has a public
// address, so its host candidate is reachable: nothing is worth waiting for.
export const ICE_GATHERING_TIMEOUT_MS = 500;
export const ICE_SERVERS = Object.freeze([Object.freeze({ urls: "stun:stun.l.google.com:19302" })]);

const DEFAULT_SIP_HOST = "sip." + SERVICE_DOMAIN;
const USER_AGENT = "Orvanta-App/0.1";
const KEEP_ALIVE_S = 25;
const REGISTER_EXPIRES_S = 300;
const FIRST_RETRY_MS = 2000;
const MAX_RETRY_MS = 30000;
const PROMPT_RETRY_MS = 500;
// How often the connection is checked for a PBX that still answers, and how
// long an answer may take: a path that drops packets without closing the
// socket is noticed within the sum of both.
const CHECK_EVERY_MS = 20000;
const CHECK_ANSWER_MS = 8000;
// The longest a teardown waits for the PBX to confirm it.
const TEARDOWN_WAIT_MS = 5000;
const BUSY = 486;
const DTMF_DURATION_MS = 120;
const DTMF_GAP_MS = 70;
const AUDIO_ONLY = Object.freeze({ audio: true, video: false });

export const MESSAGES = Object.freeze({
  oldSystem: "Your workspace still uses the old phone system. Use the web app for calls for now.",
  notSetUp: "Your extension is not set up yet. Ask your admin.",
  badSettings: "Your extension settings are not valid. Ask your admin.",
  onCall: "You are already on a call.",
  notConnected: "Not connected to the phone system yet.",
  badNumber: "That number is not valid.",
  noMic: "Orvanta needs your microphone for calls. Allow it in your system settings and try again.",
  noSound: "Orvanta cannot reach your computer's sound system. Check your sound settings and try again.",
});

// A configuration value as text: strings as they are, numbers written out,
// anything else empty.
function text(v) {
  if (typeof v === "string") return v;
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  return "";
}

// Holding: the offer asks the far end to stop sending ("a=sendonly"), or to
// stop both ways when we were only receiving ("a=inactive").
export function holdModifier(description) {
  if (!description || typeof description.sdp !== "string") return Promise.resolve(description);
  const sdp = description.sdp.replace(/^a=sendrecv\r\n/gm, "a=sendonly\r\n").replace(/^a=recvonly\r\n/gm, "a=inactive\r\n");
  return Promise.resolve({ type: description.type, sdp });
}

// The library's handler has no rollback: after a refused re-INVITE the peer
// connection would wait for an answer for good. The call's handler drops the
// pending offer, as the library asks of handlers that can.
function allowRollback(session) {
  const sdh = session && session.sessionDescriptionHandler;
  if (!sdh || typeof sdh.rollbackDescription === "function") return;
  sdh.rollbackDescription = async () => {
    const pc = sdh.peerConnection;
    if (!pc || (pc.signalingState !== "have-local-offer" && pc.signalingState !== "have-remote-offer")) return;
    await (pc.signalingState === "have-local-offer"
      ? pc.setLocalDescription({ type: "rollback" })
      : pc.setRemoteDescription({ type: "rollback" }));
  };
}

const browserTimers = Object.freeze({
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (t) => clearTimeout(t),
});

export class Phone extends EventTarget {
  // `options` exists for tests: `timers` ({ set(fn, ms), clear(handle) }) runs
  // the reconnect timer, `checkEveryMs` and `checkAnswerMs` time the
  // connection check, and `sessionDescriptionHandlerFactory` replaces the
  // library's WebRTC media handling. The app passes nothing.
  constructor(options = {}) {
    super();
    this.ua = null;
    this.registerer = null;
    this.session = null;
    this.incoming = false;
    this.muted = false;
    this.held = false;
    this.remoteAudio = new Audio();
    this.remoteAudio.autoplay = true;
    this.cfg = null;
    this.stopping = false;
    this.suspended = false;
    this.retry = null;
    this.retryDelay = FIRST_RETRY_MS;
    this.timers = options.timers || browserTimers;
    this.sdhFactory = options.sessionDescriptionHandlerFactory;
    this.checkEveryMs = options.checkEveryMs || CHECK_EVERY_MS;
    this.checkAnswerMs = options.checkAnswerMs || CHECK_ANSWER_MS;
    this.checkTimer = null;
    // The user agent whose connection check awaits its answer.
    this.checking = null;
    // User agents whose connection stopped answering: they count as lost.
    this.dead = new WeakSet();
    // A reconnect (or a registration check) that waits for the call to end.
    this.afterCall = false;
    // User agents being torn down, each with the promise of its teardown.
    this.dropping = new Map();
    // Counts connection attempts, so that an attempt overtaken by a later one
    // (or by stop, suspend, start) ends without scheduling anything.
    this.attempt = 0;
  }

  get state() {
    if (!this.ua) return "off";
    const reg = this.registerer;
    return reg && reg.state === RegistererState.Registered && this.ua.isConnected() && !this.dead.has(this.ua) ? "registered" : "connecting";
  }

  on(name, fn) {
    const listener = (e) => fn(e.detail);
    this.addEventListener(name, listener);
    return () => this.removeEventListener(name, listener);
  }

  emit(name, detail) {
    this.dispatchEvent(new CustomEvent(name, { detail }));
  }

  // ---- Registration -------------------------------------------------------

  async start(cfg) {
    const c = cfg && typeof cfg === "object" ? cfg : {};
    const pbxType = c.pbxType;
    if (pbxType !== undefined && pbxType !== null && pbxType !== "" && pbxType !== "ASTERISK_ARI") {
      throw new Error(MESSAGES.oldSystem);
    }
    if (!text(c.wsUrl) || !text(c.username) || !text(c.password)) throw new Error(MESSAGES.notSetUp);
    this.cfg = c;
    this.stopping = false;
    this.cancelRetry();
    const attempt = ++this.attempt;
    // A phone started again while connected starts from a fresh connection.
    if (this.ua) await this.teardown();
    if (attempt !== this.attempt || this.stopping) return;
    await this.connect();
  }

  // The SIP domain: the configured one, else the WebSocket URL's host name,
  // else the default SIP host.
  domain() {
    const cfg = this.cfg || {};
    const configured = text(cfg.sipDomain);
    if (configured) return configured;
    try {
      const host = new URL(text(cfg.wsUrl).replace(/^ws/, "http")).hostname;
      if (host) return host;
    } catch {
      // unparsable: the default below
    }
    return DEFAULT_SIP_HOST;
  }

  async connect() {
    const cfg = this.cfg;
    const username = text(cfg.username);
    const uri = UserAgent.makeURI("sip:" + username + "@" + this.domain());
    if (!uri) throw new Error(MESSAGES.badSettings);
    const options = {
      uri,
      transportOptions: { server: text(cfg.wsUrl), keepAliveInterval: KEEP_ALIVE_S },
      authorizationUsername: username,
      authorizationPassword: text(cfg.password),
      displayName: text(cfg.extension) || username,
      userAgentString: USER_AGENT,
      logLevel: "warn",
      // The ringing response goes out only for a call that is taken: a caller
      // refused as busy gets 486 alone.
      sendInitialProvisionalResponse: false,
      sessionDescriptionHandlerFactoryOptions: {
        peerConnectionConfiguration: { iceServers: ICE_SERVERS.map((s) => ({ ...s })) },
        iceGatheringTimeout: ICE_GATHERING_TIMEOUT_MS,
      },
      delegate: {
        onInvite: (invitation) => this.onInvite(ua, invitation),
        onDisconnect: () => this.onDisconnect(ua),
      },
    };
    if (this.sdhFactory) options.sessionDescriptionHandlerFactory = this.sdhFactory;
    const ua = new UserAgent(options);
    this.ua = ua;
    await ua.start();
    // stop, suspend or a later attempt came while the socket opened: this
    // user agent is theirs to tear down.
    if (this.ua !== ua || this.dropping.has(ua) || this.stopping || this.suspended) return;
    const reg = new Registerer(ua, { expires: REGISTER_EXPIRES_S });
    this.registerer = reg;
    reg.stateChange.addListener((s) => {
      if (this.registerer !== reg || this.dead.has(ua)) return;
      // A registration that completes while its user agent is torn down is
      // no registration.
      if (s === RegistererState.Registered && this.dropping.has(ua)) return;
      if (s === RegistererState.Registered) {
        this.retryDelay = FIRST_RETRY_MS;
        // A reconnect armed meanwhile (a nudge during this attempt) would
        // only replace a working registration.
        this.cancelRetry();
      }
      this.emit("state", s === RegistererState.Registered ? "registered" : "connecting");
    });
    this.armCheck(ua);
    await reg.register();
  }

  // ---- Connection check ---------------------------------------------------
  // Keep-alives alone prove nothing: a path that silently drops packets keeps
  // the socket open and the registration looking fine while calls to this
  // extension ring nobody. So now and then an OPTIONS goes to the PBX; any
  // answer (a challenge or a refusal too) proves the path, none within
  // `checkAnswerMs` counts as a lost connection.

  armCheck(ua) {
    clearTimeout(this.checkTimer);
    this.checkTimer = setTimeout(() => this.verify(ua), this.checkEveryMs);
  }

  verify(ua) {
    if (!ua || ua !== this.ua || this.checking === ua || this.dropping.has(ua) || this.dead.has(ua) || !ua.isConnected()) return;
    clearTimeout(this.checkTimer);
    this.checking = ua;
    let settled = false;
    const settle = (alive) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (this.checking === ua) this.checking = null;
      if (alive && ua === this.ua) this.armCheck(ua);
      else if (ua === this.ua && !this.dropping.has(ua)) {
        this.dead.add(ua);
        this.lost(ua);
      }
    };
    const timer = setTimeout(() => settle(false), this.checkAnswerMs);
    // A response made up by the library for a failed send is no answer; the
    // socket's close reports that loss.
    const answered = (response) => {
      const m = response && response.message;
      if (m && m.callId) settle(true);
    };
    try {
      const core = ua.userAgentCore;
      const target = UserAgent.makeURI("sip:" + this.domain());
      const request = core.makeOutgoingRequestMessage("OPTIONS", target, ua.configuration.uri, target, {});
      core.request(request, { onAccept: answered, onReject: answered, onRedirect: answered, onProgress: answered, onTrying: answered });
    } catch {
      // could not even be sent: the disconnect that follows reports it
      settled = true;
      clearTimeout(timer);
      if (this.checking === ua) this.checking = null;
    }
  }

  // Drops the registration and the connection. The disconnect it causes is
  // not a lost connection. Tearing down the same user agent twice waits for
  // the first teardown.
  teardown() {
    const ua = this.ua;
    if (!ua) return Promise.resolve();
    if (this.dropping.has(ua)) return this.dropping.get(ua);
    const reg = this.registerer;
    const dead = this.dead.has(ua);
    clearTimeout(this.checkTimer);
    const done = (async () => {
      if (reg && !dead) {
        try {
          await reg.unregister();
        } catch {
          // not registered, or no connection: nothing to undo
        }
      }
      const stopped = ua.stop().catch(() => {});
      // The library drops the call with its user agent without ending it.
      if (this.session && this.session.userAgent === ua) this.dropCall();
      // Stopping waits for the PBX's answers: over a connection that stopped
      // answering they never come, and it goes on by itself.
      if (!dead) await Promise.race([stopped, new Promise((r) => setTimeout(r, TEARDOWN_WAIT_MS))]);
      if (this.ua === ua) {
        this.ua = null;
        this.registerer = null;
      }
    })();
    this.dropping.set(ua, done);
    done.finally(() => this.dropping.delete(ua));
    return done;
  }

  onDisconnect(ua) {
    // A connection found silent was reported lost already.
    if (!this.dead.has(ua)) this.lost(ua);
  }

  // The connection of `ua` is gone: its call ends here, and the phone
  // reconnects with back-off.
  lost(ua) {
    if (ua !== this.ua || this.dropping.has(ua)) return;
    if (this.session && this.session.userAgent === ua) this.dropCall();
    if (this.stopping || this.suspended) return;
    this.emit("state", "connecting");
    this.scheduleReconnect();
  }

  cancelRetry() {
    if (this.retry !== null) {
      this.timers.clear(this.retry);
      this.retry = null;
    }
  }

  scheduleReconnect() {
    if (this.stopping || this.suspended || !this.cfg) return;
    this.cancelRetry();
    // A reconnect tears the user agent down, and the call with it: it waits
    // until the call is over.
    if (this.session) {
      this.afterCall = true;
      return;
    }
    const handle = this.timers.set(() => {
      if (this.retry !== handle) return;
      this.retry = null;
      this.reconnect();
    }, this.retryDelay);
    this.retry = handle;
  }

  async reconnect() {
    if (this.session) {
      this.afterCall = true;
      return;
    }
    const attempt = ++this.attempt;
    const current = () => attempt === this.attempt && !this.stopping && !this.suspended;
    await this.teardown();
    if (!current()) return;
    try {
      await this.connect();
    } catch {
      if (!current()) return;
      this.retryDelay = Math.min(this.retryDelay * 2, MAX_RETRY_MS);
      this.scheduleReconnect();
    }
  }

  // Registered: checks at once that the PBX still answers. Otherwise
  // reconnects soon; while a call is up the registration is renewed on its
  // connection instead, and a reconnect still needed waits for the call's end.
  nudge() {
    if (this.stopping || this.suspended || !this.cfg) return;
    if (this.state === "registered") {
      this.verify(this.ua);
      return;
    }
    this.retryDelay = PROMPT_RETRY_MS;
    if (this.session) {
      this.renew();
      this.afterCall = true;
      return;
    }
    this.scheduleReconnect();
  }

  // Sends a new REGISTER on the open connection.
  renew() {
    const ua = this.ua;
    const reg = this.registerer;
    if (!ua || !reg || this.dropping.has(ua) || this.dead.has(ua) || !ua.isConnected()) return;
    try {
      reg.register().catch(() => {});
    } catch {
      // one is under way already
    }
  }

  // The call is over: a reconnect that waited for it runs now, unless the
  // registration came back meanwhile.
  callOver() {
    if (!this.afterCall) return;
    this.afterCall = false;
    if (this.stopping || this.suspended || !this.cfg || this.state === "registered") return;
    this.scheduleReconnect();
  }

  async suspend() {
    if (this.session || this.stopping || !this.cfg) return false;
    this.suspended = true;
    this.attempt++;
    this.cancelRetry();
    await this.teardown();
    this.emit("state", "connecting");
    return true;
  }

  resume() {
    if (this.stopping || !this.cfg) return;
    if (this.suspended) {
      this.suspended = false;
      this.retryDelay = PROMPT_RETRY_MS;
      this.scheduleReconnect();
      return;
    }
    this.nudge();
  }

  async stop() {
    this.stopping = true;
    this.suspended = false;
    this.afterCall = false;
    this.attempt++;
    this.cancelRetry();
    if (this.session) {
      try {
        this.hangup();
      } catch {
        // the call ends with the connection anyway
      }
    }
    await this.teardown();
    this.emit("state", "off");
  }

  // ---- The call -----------------------------------------------------------

  onInvite(ua, invitation) {
    if (invitation.state !== SessionState.Initial) return;
    if (this.session || ua !== this.ua || this.dropping.has(ua) || this.dead.has(ua)) {
      invitation.reject({ statusCode: BUSY }).catch(() => {});
      return;
    }
    this.attach(invitation, true);
    invitation.progress().catch(() => {});
    const who = invitation.remoteIdentity;
    this.emit("incoming", { number: (who && who.uri && who.uri.user) || "", name: (who && who.displayName) || "" });
  }

  attach(session, incoming) {
    this.session = session;
    this.incoming = incoming;
    this.muted = false;
    this.held = false;
    session.stateChange.addListener((s) => {
      if (this.session !== session) return;
      if (s === SessionState.Established) {
        allowRollback(session);
        this.wireAudio(session);
        this.emit("established");
      } else if (s === SessionState.Terminated) {
        this.remoteAudio.srcObject = null;
        this.session = null;
        this.emit("ended");
        this.callOver();
      }
    });
  }

  // Ends the call on this side alone, whatever its state: its connection is
  // gone, so nothing more can be signalled for it. Its media (and with it the
  // microphone) is released at once.
  dropCall() {
    const s = this.session;
    if (!s) return;
    this.session = null;
    this.remoteAudio.srcObject = null;
    try {
      if (typeof s.disposeEarlyMedia === "function") s.disposeEarlyMedia();
      if (s.sessionDescriptionHandler) s.sessionDescriptionHandler.close();
    } catch {
      // closed already
    }
    this.emit("ended");
    this.callOver();
  }

  async call(number) {
    if (this.session) throw new Error(MESSAGES.onCall);
    if (this.state !== "registered") throw new Error(MESSAGES.notConnected);
    const dialled = text(number);
    const target = dialled ? UserAgent.makeURI("sip:" + dialled + "@" + this.domain()) : undefined;
    if (!target) throw new Error(MESSAGES.badNumber);
    await this.micCheck();
    // An INVITE taken while the microphone was being checked is the one call:
    // this one is not placed.
    if (this.session) throw new Error(MESSAGES.onCall);
    if (this.state !== "registered") throw new Error(MESSAGES.notConnected);
    const inviter = new Inviter(this.ua, target, { sessionDescriptionHandlerOptions: { constraints: AUDIO_ONLY } });
    this.attach(inviter, false);
    this.emit("outgoing", { number: dialled });
    await inviter.invite();
  }

  async answer() {
    const s = this.session;
    if (!s || !this.incoming) return;
    await this.micCheck();
    // The caller may have given up, or the call been answered, meanwhile.
    if (this.session !== s || s.state !== SessionState.Initial) return;
    await s.accept({ sessionDescriptionHandlerOptions: { constraints: AUDIO_ONLY } });
  }

  hangup() {
    const s = this.session;
    if (!s) return;
    let done;
    try {
      switch (s.state) {
        case SessionState.Initial:
        case SessionState.Establishing:
          done = this.incoming ? s.reject({ statusCode: BUSY }) : s.cancel();
          break;
        case SessionState.Established:
          done = s.bye();
          break;
        default:
          return;
      }
    } catch {
      // the call is ending already
      return;
    }
    Promise.resolve(done).catch(() => {});
  }

  async micCheck() {
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia(AUDIO_ONLY);
    } catch (e) {
      // A microphone that is there but cannot be read (no sound server, a
      // device that does not start) is no matter of permission.
      const unreadable = e && (e.name === "NotReadableError" || e.name === "AbortError");
      throw new Error(unreadable ? MESSAGES.noSound : MESSAGES.noMic);
    }
    for (const track of stream.getTracks()) track.stop();
  }

  peerConnection(session = this.session) {
    const sdh = session && session.sessionDescriptionHandler;
    return (sdh && sdh.peerConnection) || null;
  }

  wireAudio(session) {
    const pc = this.peerConnection(session);
    if (!pc) return;
    const stream = new MediaStream();
    for (const receiver of pc.getReceivers()) if (receiver.track) stream.addTrack(receiver.track);
    this.remoteAudio.srcObject = stream;
    const playing = this.remoteAudio.play();
    if (playing && typeof playing.catch === "function") playing.catch(() => {});
  }

  setMuted(m) {
    const pc = this.peerConnection();
    if (pc) for (const sender of pc.getSenders()) if (sender.track) sender.track.enabled = !m;
    this.muted = !!m;
  }

  async setHeld(h) {
    const s = this.session;
    if (!s || s.state !== SessionState.Established) return;
    allowRollback(s);
    // The library keeps re-INVITE modifiers between re-INVITEs (they also
    // shape our answers to the far end's): resuming replaces the hold rewrite
    // by none. The flag follows the far end's acceptance: a re-INVITE that is
    // refused or times out leaves the call as it was.
    const modifiers = h ? [holdModifier] : [];
    let ended = null;
    try {
      await new Promise((resolve, reject) => {
        // A call that ends meanwhile settles it too.
        ended = (state) => state === SessionState.Terminated && reject(new Error("The call has ended."));
        s.stateChange.addListener(ended);
        s.invite({
          sessionDescriptionHandlerModifiers: modifiers,
          requestDelegate: {
            onAccept: () => resolve(),
            onReject: (response) => reject(new Error("The re-INVITE was refused (" + response.message.statusCode + ").")),
          },
        }).catch(reject);
      });
    } catch (e) {
      if (s.sessionDescriptionHandlerModifiersReInvite === modifiers)
        s.sessionDescriptionHandlerModifiersReInvite = this.held ? [holdModifier] : [];
      throw e;
    } finally {
      s.stateChange.removeListener(ended);
    }
    if (this.session === s) this.held = !!h;
  }

  dtmf(digit) {
    const s = this.session;
    if (!s || s.state !== SessionState.Established) return;
    const key = text(digit);
    if (!/^[0-9*#]$/.test(key)) return;
    const pc = this.peerConnection(s);
    const sender = pc ? pc.getSenders().find((x) => x.dtmf) : undefined;
    if (sender && sender.dtmf.canInsertDTMF) {
      try {
        // insertDTMF replaces what is still queued: keys pressed quickly
        // are appended to it, so every one goes out, in order.
        sender.dtmf.insertDTMF(sender.dtmf.toneBuffer + key, DTMF_DURATION_MS, DTMF_GAP_MS);
        return;
      } catch {
        // refused after all: signal it instead
      }
    }
    s.info({
      requestOptions: {
        body: { contentDisposition: "render", contentType: "application/dtmf-relay", content: "Signal=" + key + "\r\nDuration=" + DTMF_DURATION_MS },
      },
    }).catch(() => {});
  }
}
