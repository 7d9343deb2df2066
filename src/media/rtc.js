// Peer connections for a web view built without WebRTC: RTCPeerConnection,
// RTCRtpSender with its RTCDTMFSender, RTCRtpReceiver and RTCRtpTransceiver as
// the page knows them, backed by the shell's native media engine through the
// bridge ("media_*" commands, "media" events). Audio-only getUserMedia answers
// with a silent track once the engine has opened the microphone: the engine
// itself captures and plays, and the page's tracks only carry `enabled`.
// Injected at document start after the bridge; installs nothing when the web
// view has peer connections of its own.
(() => {
  "use strict";
  const bridge = window.__ORVANTA__;
  if (!bridge || typeof window.RTCPeerConnection === "function") return;

  // Private references, taken before any page script runs.
  const invoke = bridge.invoke;
  const listen = bridge.event.listen;
  const NativeMediaStream = window.MediaStream;
  const NativeAudioContext = window.AudioContext || window.webkitAudioContext;
  const trackEnabled = Object.getOwnPropertyDescriptor(window.MediaStreamTrack.prototype, "enabled");
  const trackStop = window.MediaStreamTrack.prototype.stop;
  const trackState = Object.getOwnPropertyDescriptor(window.MediaStreamTrack.prototype, "readyState");
  const mediaDevices = navigator.mediaDevices;
  const nativeGetUserMedia = mediaDevices && mediaDevices.getUserMedia;
  const defineProperty = Object.defineProperty;
  const later = (fn) => setTimeout(fn, 0);

  const fail = (text, name = "OperationError") => new DOMException(String(text), name);
  const asError = (e) => {
    if (e instanceof DOMException) return e;
    const text = typeof e === "string" ? e : e && e.message ? e.message : String(e);
    return fail(text);
  };

  // --- Silent tracks: real MediaStreamTrack objects for WebKit's type checks.
  let audioContext = null;
  const silentTrack = () => {
    if (!audioContext) audioContext = new NativeAudioContext();
    return audioContext.createMediaStreamDestination().stream.getAudioTracks()[0];
  };

  // Tracks whose `enabled` and `stop` the engine follows: track -> set of callbacks.
  const watched = new WeakMap();
  const watch = (track, cb) => {
    if (!track) return;
    let set = watched.get(track);
    if (!set) {
      set = new Set();
      watched.set(track, set);
      const notify = () => {
        for (const f of [...set]) f();
      };
      defineProperty(track, "enabled", {
        configurable: true,
        enumerable: true,
        get() {
          return trackEnabled.get.call(this);
        },
        set(v) {
          trackEnabled.set.call(this, v);
          notify();
        },
      });
      defineProperty(track, "stop", {
        configurable: true,
        writable: true,
        value: function stop() {
          trackStop.call(this);
          notify();
        },
      });
    }
    set.add(cb);
  };
  const unwatch = (track, cb) => {
    const set = track && watched.get(track);
    if (set) set.delete(cb);
  };
  const live = (track) => !!track && trackState.get.call(track) === "live";

  // --- Plain value types the page may construct or receive.
  class RTCSessionDescription {
    constructor(init = {}) {
      this.type = init.type;
      this.sdp = init.sdp === undefined ? "" : String(init.sdp);
    }
    toJSON() {
      return { type: this.type, sdp: this.sdp };
    }
  }

  class RTCIceCandidate {
    constructor(init = {}) {
      if (init.sdpMid == null && init.sdpMLineIndex == null)
        throw new TypeError("RTCIceCandidate needs sdpMid or sdpMLineIndex");
      this.candidate = init.candidate === undefined ? "" : String(init.candidate);
      this.sdpMid = init.sdpMid == null ? null : String(init.sdpMid);
      this.sdpMLineIndex = init.sdpMLineIndex == null ? null : Number(init.sdpMLineIndex);
      this.usernameFragment = init.usernameFragment == null ? null : String(init.usernameFragment);
      const f = this.candidate.replace(/^a=/, "").replace(/^candidate:/, "").split(/\s+/);
      this.foundation = f[0] || null;
      this.component = f[1] === "1" ? "rtp" : f[1] === "2" ? "rtcp" : null;
      this.protocol = f[2] ? f[2].toLowerCase() : null;
      this.priority = f[3] ? Number(f[3]) : null;
      this.address = f[4] || null;
      this.port = f[5] ? Number(f[5]) : null;
      this.type = f[7] || null;
    }
    toJSON() {
      return {
        candidate: this.candidate,
        sdpMid: this.sdpMid,
        sdpMLineIndex: this.sdpMLineIndex,
        usernameFragment: this.usernameFragment,
      };
    }
  }

  class RTCPeerConnectionIceEvent extends Event {
    constructor(type, init = {}) {
      super(type, init);
      this.candidate = init.candidate || null;
      this.url = init.url || null;
    }
  }

  class RTCTrackEvent extends Event {
    constructor(type, init = {}) {
      super(type, init);
      this.receiver = init.receiver;
      this.track = init.track;
      this.streams = init.streams || [];
      this.transceiver = init.transceiver;
    }
  }

  class RTCDTMFToneChangeEvent extends Event {
    constructor(type, init = {}) {
      super(type, init);
      this.tone = init.tone === undefined ? "" : init.tone;
    }
  }

  // on<event> attributes over addEventListener, as the platform has them.
  const handlerAttributes = (cls, names) => {
    const slots = new WeakMap();
    for (const name of names) {
      defineProperty(cls.prototype, "on" + name, {
        configurable: true,
        enumerable: true,
        get() {
          const s = slots.get(this);
          return (s && s[name] && s[name].fn) || null;
        },
        set(fn) {
          let s = slots.get(this);
          if (!s) slots.set(this, (s = {}));
          if (s[name]) this.removeEventListener(name, s[name].wrap);
          s[name] = null;
          if (typeof fn === "function") {
            const self = this;
            const wrap = function (ev) {
              return fn.call(self, ev);
            };
            s[name] = { fn, wrap };
            this.addEventListener(name, wrap);
          }
        },
      });
    }
  };

  // --- Private state of every object, out of the page's reach.
  const state = new WeakMap();
  const S = (o) => state.get(o);

  // The engine's statistics of a connection as a report (id -> stats object),
  // those that `keep` admits; a closed connection has none.
  const statsOf = (pc, keep = () => true) => {
    const st = S(pc);
    if (st.closed) return Promise.resolve(new Map());
    return st
      .run((id) => invoke("media_stats", { id }))
      .then((list) => {
        const timestamp = performance.timeOrigin + performance.now();
        const report = new Map();
        for (const s of Array.isArray(list) ? list : [])
          if (s && typeof s.id === "string" && keep(s)) report.set(s.id, { ...s, timestamp });
        return report;
      });
  };

  const TONES = /^[0-9A-D#*,]*$/;

  class RTCDTMFSender extends EventTarget {
    constructor(sender) {
      super();
      state.set(this, { sender, buffer: "", duration: 100, gap: 70, timer: null });
    }
    get toneBuffer() {
      return S(this).buffer;
    }
    get canInsertDTMF() {
      const sender = S(this).sender;
      const pc = S(sender).pc;
      const t = S(sender).transceiver;
      if (!pc || S(pc).closed || !t) return false;
      const dir = t.currentDirection;
      return (dir === "sendrecv" || dir === "sendonly") && !!sender.track && S(pc).dtmf;
    }
    insertDTMF(tones, duration = 100, interToneGap = 70) {
      const s = S(this);
      const sender = s.sender;
      const t = S(sender).transceiver;
      const dir = t && t.currentDirection;
      if (!(dir === "sendrecv" || dir === "sendonly") || t.stopped)
        throw fail("the sender does not send", "InvalidStateError");
      if (!this.canInsertDTMF) throw fail("DTMF cannot be sent on this connection", "InvalidStateError");
      const text = String(tones).toUpperCase();
      if (!TONES.test(text)) throw fail("not a DTMF tone: " + tones, "InvalidCharacterError");
      s.buffer = text;
      s.duration = Math.min(6000, Math.max(40, Number(duration) || 100));
      s.gap = Math.min(6000, Math.max(30, Number(interToneGap) || 70));
      if (!s.timer && text.length) s.timer = setTimeout(() => this._playNext(), 0);
      if (!text.length && s.timer) {
        clearTimeout(s.timer);
        s.timer = null;
      }
    }
    _playNext() {
      const s = S(this);
      s.timer = null;
      const pc = S(s.sender).pc;
      if (!s.buffer.length || !pc || S(pc).closed) {
        s.buffer = "";
        this.dispatchEvent(new RTCDTMFToneChangeEvent("tonechange", { tone: "" }));
        return;
      }
      const tone = s.buffer[0];
      s.buffer = s.buffer.slice(1);
      if (tone === ",") {
        s.timer = setTimeout(() => this._playNext(), 2000);
      } else {
        S(pc).run((id) => invoke("media_tone", { id, tone, duration: s.duration })).catch(() => {});
        s.timer = setTimeout(() => this._playNext(), s.duration + s.gap);
      }
      this.dispatchEvent(new RTCDTMFToneChangeEvent("tonechange", { tone }));
    }
  }
  handlerAttributes(RTCDTMFSender, ["tonechange"]);

  class RTCRtpSender {
    constructor(pc, transceiver, track) {
      state.set(this, { pc, transceiver, track: null, dtmf: null, onTrack: () => S(pc).sync() });
      S(this).dtmf = new RTCDTMFSender(this);
      this._setTrack(track);
    }
    get track() {
      return S(this).track;
    }
    get dtmf() {
      return S(this).dtmf;
    }
    get transport() {
      return null;
    }
    get rtcpTransport() {
      return null;
    }
    _setTrack(track) {
      const s = S(this);
      unwatch(s.track, s.onTrack);
      s.track = track || null;
      watch(s.track, s.onTrack);
    }
    replaceTrack(track) {
      const s = S(this);
      if (S(s.pc).closed) return Promise.reject(fail("the peer connection is closed", "InvalidStateError"));
      if (track && track.kind !== "audio") return Promise.reject(new TypeError("only audio tracks are supported"));
      this._setTrack(track);
      S(s.pc).sync();
      return Promise.resolve();
    }
    getParameters() {
      return { transactionId: "", encodings: [{ active: true }], codecs: [], headerExtensions: [], rtcp: {} };
    }
    setParameters() {
      return Promise.resolve();
    }
    getStats() {
      return statsOf(S(this).pc, (s) => s.type === "outbound-rtp");
    }
    setStreams() {}
    static getCapabilities(kind) {
      if (kind !== "audio") return null;
      return {
        codecs: [
          { mimeType: "audio/opus", clockRate: 48000, channels: 2 },
          { mimeType: "audio/PCMU", clockRate: 8000 },
          { mimeType: "audio/PCMA", clockRate: 8000 },
          { mimeType: "audio/telephone-event", clockRate: 8000 },
        ],
        headerExtensions: [],
      };
    }
  }

  class RTCRtpReceiver {
    constructor(pc) {
      const track = silentTrack();
      state.set(this, { pc, track });
      watch(track, () => S(pc).sync());
    }
    get track() {
      return S(this).track;
    }
    get transport() {
      return null;
    }
    get rtcpTransport() {
      return null;
    }
    getParameters() {
      return { codecs: [], headerExtensions: [], rtcp: {} };
    }
    getContributingSources() {
      return [];
    }
    getSynchronizationSources() {
      return [];
    }
    getStats() {
      return statsOf(S(this).pc, (s) => s.type === "inbound-rtp");
    }
    static getCapabilities(kind) {
      return RTCRtpSender.getCapabilities(kind);
    }
  }

  const DIRECTIONS = ["sendrecv", "sendonly", "recvonly", "inactive"];

  class RTCRtpTransceiver {
    constructor(pc, direction, track) {
      state.set(this, { pc, direction, current: null, mid: null, stopped: false, firedTrack: false });
      S(this).receiver = new RTCRtpReceiver(pc);
      S(this).sender = new RTCRtpSender(pc, this, track);
    }
    get mid() {
      return S(this).mid;
    }
    get sender() {
      return S(this).sender;
    }
    get receiver() {
      return S(this).receiver;
    }
    get stopped() {
      return S(this).stopped;
    }
    get direction() {
      return S(this).stopped ? "stopped" : S(this).direction;
    }
    set direction(d) {
      if (!DIRECTIONS.includes(d)) throw new TypeError("not a transceiver direction: " + d);
      const s = S(this);
      if (S(s.pc).closed) throw fail("the peer connection is closed", "InvalidStateError");
      if (s.stopped) throw fail("the transceiver is stopped", "InvalidStateError");
      if (s.direction === d) return;
      s.direction = d;
      S(s.pc).sync();
      S(s.pc).negotiationNeeded();
    }
    get currentDirection() {
      return S(this).stopped ? "stopped" : S(this).current;
    }
    stop() {
      const s = S(this);
      if (s.stopped) return;
      s.stopped = true;
      s.sender._setTrack(null);
      trackStop.call(s.receiver.track);
      S(s.pc).sync();
      S(s.pc).negotiationNeeded();
    }
    setCodecPreferences() {}
  }

  // --- The connection.
  const connections = new Map(); // engine id -> RTCPeerConnection
  listen("media", (e) => {
    const p = e && e.payload;
    const pc = p && connections.get(p.id);
    if (pc) S(pc).onEngine(p);
  });

  const reverse = (d) => (d === "sendonly" ? "recvonly" : d === "recvonly" ? "sendonly" : d);
  const directionOf = (sdp) => {
    const m = /a=(sendrecv|sendonly|recvonly|inactive)\r?\n/.exec(sdp || "");
    return m ? m[1] : "sendrecv";
  };
  const midOf = (sdp) => {
    const m = /a=mid:(\S+)/.exec(sdp || "");
    return m ? m[1] : "0";
  };

  class RTCPeerConnection extends EventTarget {
    constructor(configuration = {}) {
      super();
      if (configuration === null || typeof configuration !== "object")
        throw new TypeError("RTCPeerConnection needs a configuration object");
      const config = { ...configuration };
      const iceServers = Array.isArray(config.iceServers)
        ? config.iceServers.map((s) => ({ urls: s && s.urls, username: s && s.username, credential: s && s.credential }))
        : [];
      for (const s of iceServers) {
        const urls = Array.isArray(s.urls) ? s.urls : [s.urls];
        for (const u of urls)
          if (typeof u !== "string" || !/^(stun|stuns|turn|turns):/.test(u))
            throw new DOMException("not an ICE server URL: " + u, "SyntaxError");
      }
      const self = this;
      const st = {
        config: { ...config, iceServers },
        id: null,
        closed: false,
        signaling: "stable",
        gathering: "new",
        ice: "new",
        connection: "new",
        local: null,
        remote: null,
        pendingLocal: null,
        transceivers: [],
        dtmf: false,
        stream: new NativeMediaStream(),
        busy: 0,
        queued: [],
        chain: Promise.resolve(),
        negotiationQueued: false,
      };
      state.set(this, st);
      st.ready = invoke("media_create", { configuration: { iceServers } }).then((r) => {
        st.id = r.id;
        connections.set(st.id, self);
        if (st.closed) invoke("media_close", { id: st.id }).catch(() => {});
        return st.id;
      });
      st.ready.catch(() => {});

      // Runs fn(id) once the engine connection exists.
      st.run = (fn) => st.ready.then((id) => (st.closed ? Promise.reject(fail("the peer connection is closed", "InvalidStateError")) : fn(id)));
      // Operations run one after the other; engine events wait for the one
      // under way, so that they follow its state changes as a browser's do.
      st.enqueue = (fn) => {
        const p = st.chain.then(() => {
          if (st.closed) throw fail("the peer connection is closed", "InvalidStateError");
          st.busy++;
          return Promise.resolve()
            .then(fn)
            .finally(() => {
              st.busy--;
              later(() => st.flush());
            });
        });
        st.chain = p.catch(() => {});
        return p.catch((e) => {
          throw asError(e);
        });
      };
      st.flush = () => {
        while (!st.busy && st.queued.length) st.handle(st.queued.shift());
      };
      st.onEngine = (p) => {
        if (st.closed) return;
        if (st.busy || st.queued.length) st.queued.push(p);
        else st.handle(p);
      };
      st.fire = (ev) => {
        if (!st.closed) self.dispatchEvent(ev);
      };
      // Candidates update the local description they were gathered for.
      st.setLocalSdp = (p) => {
        if (st.local && p.sdp && p.version === st.localVersion && st.local.sdp !== p.sdp)
          st.local = new RTCSessionDescription({ type: st.local.type, sdp: p.sdp });
      };
      st.handle = (p) => {
        if (st.closed) return;
        switch (p.type) {
          case "candidate":
            st.setLocalSdp(p);
            st.fire(new RTCPeerConnectionIceEvent("icecandidate", {
              candidate: new RTCIceCandidate({ candidate: p.candidate, sdpMid: p.sdpMid || "0", sdpMLineIndex: p.sdpMLineIndex }),
            }));
            break;
          case "gathering":
            st.setLocalSdp(p);
            if (p.state === st.gathering) break;
            st.gathering = p.state;
            st.fire(new Event("icegatheringstatechange"));
            if (p.state === "complete") st.fire(new RTCPeerConnectionIceEvent("icecandidate", { candidate: null }));
            break;
          case "ice":
            if (p.state === st.ice) break;
            st.ice = p.state;
            st.fire(new Event("iceconnectionstatechange"));
            break;
          case "connection":
            if (p.state === st.connection) break;
            st.connection = p.state;
            st.fire(new Event("connectionstatechange"));
            break;
          default:
            break;
        }
      };
      // The engine follows the first audio transceiver.
      st.sync = () => {
        const t = st.transceivers.find((x) => !x.stopped);
        if (!t || st.closed) return;
        const sender = t.sender, receiver = t.receiver;
        const args = {
          direction: t.direction,
          track: live(sender.track),
          send: !!sender.track && sender.track.enabled,
          receive: receiver.track.enabled && live(receiver.track),
        };
        st.run((id) => invoke("media_update", { id, ...args })).catch(() => {});
      };
      st.negotiationNeeded = () => {
        if (st.closed || st.negotiationQueued) return;
        st.negotiationQueued = true;
        st.chain.then(() =>
          later(() => {
            st.negotiationQueued = false;
            if (!st.closed && st.signaling === "stable") st.fire(new Event("negotiationneeded"));
          }),
        );
      };
      st.setSignaling = (s) => {
        if (st.signaling === s) return;
        st.signaling = s;
        st.fire(new Event("signalingstatechange"));
      };
      st.settle = (negotiated) => {
        if (negotiated) st.dtmf = !!negotiated.dtmf;
      };
      // What a rollback returns to: the descriptions of the last stable state.
      st.leaveStable = () => {
        if (st.signaling === "stable")
          st.saved = { local: st.local, remote: st.remote, localVersion: st.localVersion, current: st.transceivers.map((t) => [t, S(t).current]) };
      };
      // Drops the pending offer, ours or the far end's, as browsers do.
      st.rollback = async () => {
        if (st.signaling !== "have-local-offer" && st.signaling !== "have-remote-offer")
          throw fail("rollback in state " + st.signaling, "InvalidStateError");
        const r = await st.run((id) => invoke("media_rollback", { id }));
        if (st.closed) throw fail("the peer connection is closed", "InvalidStateError");
        const saved = st.saved || { local: null, remote: null, localVersion: undefined, current: [] };
        st.local = saved.local;
        st.remote = saved.remote;
        st.localVersion = saved.localVersion;
        for (const [t, current] of saved.current) S(t).current = current;
        st.saved = null;
        st.settle(r && r.negotiated);
        st.setSignaling("stable");
      };
    }

    get signalingState() {
      return S(this).signaling;
    }
    get iceGatheringState() {
      return S(this).gathering;
    }
    get iceConnectionState() {
      return S(this).ice;
    }
    get connectionState() {
      return S(this).connection;
    }
    get localDescription() {
      return S(this).local;
    }
    get currentLocalDescription() {
      return S(this).signaling === "stable" ? S(this).local : null;
    }
    get pendingLocalDescription() {
      return S(this).signaling === "have-local-offer" ? S(this).local : null;
    }
    get remoteDescription() {
      return S(this).remote;
    }
    get currentRemoteDescription() {
      return S(this).signaling === "stable" ? S(this).remote : null;
    }
    get pendingRemoteDescription() {
      return S(this).signaling === "have-remote-offer" ? S(this).remote : null;
    }
    get canTrickleIceCandidates() {
      return S(this).remote ? true : null;
    }
    get sctp() {
      return null;
    }
    getConfiguration() {
      return { ...S(this).config };
    }
    setConfiguration() {}

    getSenders() {
      return S(this).transceivers.filter((t) => !t.stopped).map((t) => t.sender);
    }
    getReceivers() {
      return S(this).transceivers.filter((t) => !t.stopped).map((t) => t.receiver);
    }
    getTransceivers() {
      return [...S(this).transceivers];
    }

    addTrack(track, ...streams) {
      const st = S(this);
      if (st.closed) throw fail("the peer connection is closed", "InvalidStateError");
      if (!track || typeof track.kind !== "string") throw new TypeError("addTrack needs a MediaStreamTrack");
      if (track.kind !== "audio") throw fail("only audio is supported", "NotSupportedError");
      if (this.getSenders().some((s) => s.track === track))
        throw fail("the track already has a sender", "InvalidAccessError");
      void streams;
      let t = st.transceivers.find((x) => !x.stopped && !x.sender.track && !S(x).hadTrack);
      if (t) {
        t.sender._setTrack(track);
        const d = S(t).direction;
        S(t).direction = d === "recvonly" ? "sendrecv" : d === "inactive" ? "sendonly" : d;
      } else {
        t = new RTCRtpTransceiver(this, "sendrecv", track);
        st.transceivers.push(t);
      }
      S(t).hadTrack = true;
      st.sync();
      st.negotiationNeeded();
      return t.sender;
    }

    removeTrack(sender) {
      const st = S(this);
      if (st.closed) throw fail("the peer connection is closed", "InvalidStateError");
      const t = st.transceivers.find((x) => x.sender === sender);
      if (!t) throw fail("the sender is not of this connection", "InvalidAccessError");
      if (!sender.track) return;
      sender._setTrack(null);
      const d = S(t).direction;
      S(t).direction = d === "sendrecv" ? "recvonly" : d === "sendonly" ? "inactive" : d;
      st.sync();
      st.negotiationNeeded();
    }

    addTransceiver(trackOrKind, init = {}) {
      const st = S(this);
      if (st.closed) throw fail("the peer connection is closed", "InvalidStateError");
      const track = typeof trackOrKind === "string" ? null : trackOrKind;
      const kind = track ? track.kind : trackOrKind;
      if (kind !== "audio") throw fail("only audio is supported", "NotSupportedError");
      const direction = init.direction || "sendrecv";
      if (!DIRECTIONS.includes(direction)) throw new TypeError("not a transceiver direction: " + direction);
      const t = new RTCRtpTransceiver(this, direction, track);
      S(t).hadTrack = !!track;
      st.transceivers.push(t);
      st.sync();
      st.negotiationNeeded();
      return t;
    }

    createDataChannel() {
      throw fail("data channels are not supported", "NotSupportedError");
    }

    createOffer(options) {
      const st = S(this);
      void options;
      return st.enqueue(() => {
        if (st.signaling !== "stable" && st.signaling !== "have-local-offer")
          throw fail("createOffer in state " + st.signaling, "InvalidStateError");
        st.sync();
        return st.run((id) => invoke("media_offer", { id })).then((r) => new RTCSessionDescription({ type: "offer", sdp: r.sdp }));
      });
    }

    createAnswer(options) {
      const st = S(this);
      void options;
      return st.enqueue(() => {
        if (st.signaling !== "have-remote-offer")
          throw fail("createAnswer in state " + st.signaling, "InvalidStateError");
        st.sync();
        return st.run((id) => invoke("media_answer", { id })).then((r) => new RTCSessionDescription({ type: "answer", sdp: r.sdp }));
      });
    }

    setLocalDescription(description) {
      const st = S(this);
      return st.enqueue(async () => {
        let type = description && description.type;
        let sdp = description && description.sdp;
        if (!type) type = st.signaling === "have-remote-offer" ? "answer" : "offer";
        if (type === "rollback") return st.rollback();
        if (type === "pranswer") throw fail(type + " is not supported", "NotSupportedError");
        if (type === "offer" && !(st.signaling === "stable" || st.signaling === "have-local-offer"))
          throw fail("setLocalDescription(offer) in state " + st.signaling, "InvalidStateError");
        if (type === "answer" && st.signaling !== "have-remote-offer")
          throw fail("setLocalDescription(answer) in state " + st.signaling, "InvalidStateError");
        if (!sdp) {
          st.sync();
          const made = await st.run((id) => invoke(type === "offer" ? "media_offer" : "media_answer", { id }));
          sdp = made.sdp;
        }
        const r = await st.run((id) => invoke("media_set_local", { id, type, sdp: String(sdp) }));
        if (st.closed) throw fail("the peer connection is closed", "InvalidStateError");
        if (type === "offer") st.leaveStable();
        st.local = new RTCSessionDescription({ type, sdp: r.sdp });
        st.localVersion = r.version;
        st.settle(r.negotiated);
        const mid = midOf(sdp);
        for (const t of st.transceivers) if (!t.stopped && S(t).mid === null) S(t).mid = mid;
        if (type === "answer") {
          const dir = directionOf(sdp);
          for (const t of st.transceivers) if (!t.stopped) S(t).current = dir;
          st.setSignaling("stable");
        } else {
          st.setSignaling("have-local-offer");
        }
      });
    }

    setRemoteDescription(description) {
      const st = S(this);
      return st.enqueue(async () => {
        if (!description || typeof description !== "object") throw new TypeError("setRemoteDescription needs a description");
        const type = description.type;
        const sdp = description.sdp;
        if (type === "rollback") return st.rollback();
        if (type === "pranswer") throw fail(type + " is not supported", "NotSupportedError");
        if (type !== "offer" && type !== "answer") throw new TypeError("not a description type: " + type);
        if (type === "offer" && !(st.signaling === "stable" || st.signaling === "have-remote-offer"))
          throw fail("setRemoteDescription(offer) in state " + st.signaling, "InvalidStateError");
        if (type === "answer" && st.signaling !== "have-local-offer")
          throw fail("setRemoteDescription(answer) in state " + st.signaling, "InvalidStateError");
        if (typeof sdp !== "string" || !sdp) throw fail("the session description is empty", "InvalidAccessError");
        const r = await st.run((id) => invoke("media_set_remote", { id, type, sdp }));
        if (st.closed) throw fail("the peer connection is closed", "InvalidStateError");
        if (type === "offer") st.leaveStable();
        st.remote = new RTCSessionDescription({ type, sdp });
        st.settle(r.negotiated);
        const remoteDir = directionOf(sdp);
        let t = st.transceivers.find((x) => !x.stopped);
        if (!t && type === "offer") {
          t = new RTCRtpTransceiver(this, "recvonly", null);
          st.transceivers.push(t);
          st.sync();
        }
        if (t && S(t).mid === null) S(t).mid = r.mid || midOf(sdp);
        if (type === "answer") {
          for (const x of st.transceivers) if (!x.stopped) S(x).current = reverse(remoteDir);
          st.setSignaling("stable");
        } else {
          st.setSignaling("have-remote-offer");
        }
        // A track event for a receiver that the far end now sends to.
        if (t && !S(t).firedTrack && (remoteDir === "sendrecv" || remoteDir === "sendonly")) {
          S(t).firedTrack = true;
          const track = t.receiver.track;
          st.stream.addTrack(track);
          st.fire(new RTCTrackEvent("track", { receiver: t.receiver, track, streams: [st.stream], transceiver: t }));
        }
      });
    }

    addIceCandidate(candidate) {
      const st = S(this);
      return st.enqueue(async () => {
        if (!st.remote) throw fail("addIceCandidate needs a remote description", "InvalidStateError");
        const c = candidate && typeof candidate === "object" ? candidate : { candidate: "" };
        const value = {
          candidate: c.candidate || "",
          sdpMid: c.sdpMid == null ? null : String(c.sdpMid),
          sdpMLineIndex: c.sdpMLineIndex == null ? 0 : Number(c.sdpMLineIndex),
        };
        await st.run((id) => invoke("media_candidate", { id, candidate: value }));
      });
    }

    restartIce() {}

    getStats() {
      return statsOf(this);
    }

    close() {
      const st = S(this);
      if (st.closed) return;
      st.closed = true;
      st.signaling = "closed";
      st.ice = "closed";
      st.connection = "closed";
      for (const t of st.transceivers) {
        S(t).stopped = true;
        trackStop.call(t.receiver.track);
        const dtmf = S(t.sender.dtmf);
        if (dtmf.timer) clearTimeout(dtmf.timer);
        dtmf.timer = null;
        dtmf.buffer = "";
      }
      if (st.id !== null) {
        connections.delete(st.id);
        invoke("media_close", { id: st.id }).catch(() => {});
      }
    }
  }
  handlerAttributes(RTCPeerConnection, [
    "negotiationneeded",
    "icecandidate",
    "icecandidateerror",
    "signalingstatechange",
    "iceconnectionstatechange",
    "icegatheringstatechange",
    "connectionstatechange",
    "track",
    "datachannel",
  ]);

  // Audio-only capture: the engine checks that the microphone opens, the page
  // gets a silent track that stands for it.
  if (mediaDevices && nativeGetUserMedia) {
    const getUserMedia = function getUserMedia(constraints) {
      const c = constraints || {};
      if (c.video || !c.audio) return nativeGetUserMedia.call(mediaDevices, constraints);
      return invoke("media_capture", {}).then(
        () => new NativeMediaStream([silentTrack()]),
        (e) => {
          const text = String(e);
          const m = /^(NotFoundError|NotAllowedError|NotReadableError): (.*)$/s.exec(text);
          throw m ? new DOMException(m[2], m[1]) : new DOMException(text, "NotReadableError");
        },
      );
    };
    defineProperty(mediaDevices, "getUserMedia", { configurable: true, writable: true, value: getUserMedia });
  }

  // The engine loads GStreamer's plugins and makes the process's DTLS
  // certificate when a call first needs them, which held the first call up
  // by most of a second. It readies them in the background once the page
  // opens its first SIP connection: a phone that registers is about to call
  // or be called.
  const NativeWebSocket = window.WebSocket;
  if (typeof NativeWebSocket === "function") {
    let prepared = false;
    const isSip = (protocols) =>
      (Array.isArray(protocols) ? protocols : [protocols]).some((p) => typeof p === "string" && p.toLowerCase() === "sip");
    const WebSocket = new Proxy(NativeWebSocket, {
      construct(target, args, newTarget) {
        if (!prepared && isSip(args[1])) {
          prepared = true;
          invoke("media_prepare", {}).catch(() => {});
        }
        return Reflect.construct(target, args, newTarget);
      },
    });
    defineProperty(window, "WebSocket", { configurable: true, writable: true, value: WebSocket });
  }

  const expose = {
    RTCPeerConnection,
    RTCSessionDescription,
    RTCIceCandidate,
    RTCPeerConnectionIceEvent,
    RTCTrackEvent,
    RTCRtpSender,
    RTCRtpReceiver,
    RTCRtpTransceiver,
    RTCDTMFSender,
    RTCDTMFToneChangeEvent,
  };
  for (const [name, value] of Object.entries(expose))
    if (typeof window[name] !== "function")
      defineProperty(window, name, { configurable: true, writable: true, value });
})();
