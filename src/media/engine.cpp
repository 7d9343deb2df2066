#define GST_USE_UNSTABLE_API 1
#include "media/engine.h"

#include <gio/gio.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "media/sdp.h"

namespace orvanta::media {

namespace {

std::atomic<std::size_t> g_live{0};

// Elements a connection needs, and the Debian package that has them.
const std::pair<const char*, const char*> kElements[] = {
    {"webrtcbin", "gstreamer1.0-plugins-bad"},    {"nicesrc", "gstreamer1.0-nice"},
    {"dtlssrtpenc", "gstreamer1.0-plugins-bad"},  {"srtpenc", "gstreamer1.0-plugins-bad"},
    {"rtpbin", "gstreamer1.0-plugins-good"},      {"webrtcdsp", "gstreamer1.0-plugins-bad"},
    {"webrtcechoprobe", "gstreamer1.0-plugins-bad"}, {"opusenc", "gstreamer1.0-plugins-base"},
    {"opusdec", "gstreamer1.0-plugins-base"},     {"rtpopuspay", "gstreamer1.0-plugins-good"},
    {"rtpopusdepay", "gstreamer1.0-plugins-good"}, {"mulawenc", "gstreamer1.0-plugins-good"},
    {"alawenc", "gstreamer1.0-plugins-good"},     {"rtppcmupay", "gstreamer1.0-plugins-good"},
    {"rtppcmapay", "gstreamer1.0-plugins-good"},  {"appsrc", "gstreamer1.0-plugins-base"},
    {"rtpdtmfmux", "gstreamer1.0-plugins-good"},
    {"audiomixer", "gstreamer1.0-plugins-base"},  {"audiotestsrc", "gstreamer1.0-plugins-base"},
    {"audioconvert", "gstreamer1.0-plugins-base"}, {"audioresample", "gstreamer1.0-plugins-base"},
    {"valve", "gstreamer1.0-plugins-bad"},         {"volume", "gstreamer1.0-plugins-base"},
};

bool gst_ready(std::string& why) {
  static int state = 0;  // 0 unknown, 1 ready, 2 failed
  static std::string failure;
  if (state == 0) {
    GError* err = nullptr;
    if (gst_init_check(nullptr, nullptr, &err)) {
      state = 1;
    } else {
      state = 2;
      failure = std::string("GStreamer cannot start: ") + (err ? err->message : "unknown error");
    }
    if (err) g_error_free(err);
  }
  why = failure;
  return state == 1;
}

void count_object(GObject* obj) {
  g_live++;
  g_object_weak_ref(obj, [](gpointer, GObject*) { g_live--; }, nullptr);
}

// Posts work to the main thread, always later (never inside the caller).
void post_main(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  g_source_attach(src, nullptr);
  g_source_unref(src);
}

GstElement* make(const char* factory, const char* name = nullptr) {
  return gst_element_factory_make(factory, name);
}

std::string fingerprint_of_pem(const std::string& pem, const std::string& algo) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  if (bio) BIO_free(bio);
  if (!cert) return "";
  const EVP_MD* md = algo == "sha-1" ? EVP_sha1()
                     : algo == "sha-224" ? EVP_sha224()
                     : algo == "sha-256" ? EVP_sha256()
                     : algo == "sha-384" ? EVP_sha384()
                     : algo == "sha-512" ? EVP_sha512()
                                         : nullptr;
  std::string out;
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (md && X509_digest(cert, md, buf, &len)) {
    char hex[4];
    for (unsigned i = 0; i < len; i++) {
      std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", buf[i]);
      out += hex;
    }
  }
  X509_free(cert);
  return out;
}

const char* ice_connection_name(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "new";
}

const char* connection_name(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "new";
}

const char* gathering_name(GstWebRTCICEGatheringState s) {
  switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW: return "new";
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return "gathering";
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return "complete";
  }
  return "new";
}

int tone_number(const std::string& t) {
  if (t.size() != 1) return -1;
  char c = t[0];
  if (c >= '0' && c <= '9') return c - '0';
  if (c == '*') return 10;
  if (c == '#') return 11;
  if (c >= 'A' && c <= 'D') return 12 + (c - 'A');
  if (c >= 'a' && c <= 'd') return 12 + (c - 'a');
  return -1;
}

const char* kToneNames = "0123456789*#ABCD";

// The source (microphone) or sink (speaker) of a connection: the configured
// launch fragment or the desktop's default device.
GstElement* make_device(const std::string& fragment, bool source, const std::string& client, std::string& error) {
  if (!fragment.empty()) {
    GError* err = nullptr;
    GstElement* bin = gst_parse_bin_from_description(fragment.c_str(), TRUE, &err);
    if (!bin) {
      error = std::string("the audio ") + (source ? "source" : "sink") + " cannot be built: " +
              (err ? err->message : "unknown error");
      if (err) g_error_free(err);
      return nullptr;
    }
    if (err) g_error_free(err);
    return bin;
  }
  GstElement* e = make(source ? "pulsesrc" : "pulsesink");
  if (!e) {
    error = std::string("the desktop's sound server is not reachable: GStreamer element ") +
            (source ? "pulsesrc" : "pulsesink") + " is missing (Debian package gstreamer1.0-pulseaudio)";
    return nullptr;
  }
  // No media.role: a "phone" role would let the sound server route the call to
  // a headset rather than the default device.
  GstStructure* props = gst_structure_new("props", "application.name", G_TYPE_STRING, client.c_str(), nullptr);
  g_object_set(e, "client-name", client.c_str(), "stream-properties", props, nullptr);
  gst_structure_free(props);
  // Recording: 10 ms periods, and room for 200 ms the call has not taken yet
  // (a busy moment costs no samples; the latency stays one period). Playing:
  // 200 ms queued at the sound server, in 20 ms periods, so that a busy moment
  // of the desktop does not run the speaker dry (60 and 120 ms did, under load).
  if (source)
    g_object_set(e, "buffer-time", gint64(200000), "latency-time", gint64(10000), nullptr);
  else
    // The speaker follows the call's clock (the system clock: a sound card's
    // clock only exists once it plays) and corrects the difference by
    // jumping, which is a gap each time; they start some 60-140 ms apart, so
    // it only corrects differences beyond a quarter second.
    g_object_set(e, "buffer-time", gint64(200000), "latency-time", gint64(20000), "drift-tolerance",
                 gint64(500000), nullptr);
  if (source) {
    // The call's clock is the speaker's (the pipeline has it from the start):
    // a microphone that joins later must not offer another one, or the
    // speaker ends up slaved to it and corrects the skew with jumps (gaps).
    g_object_set(e, "provide-clock", FALSE, nullptr);
    // pulsesrc answers a reconfigure request from downstream by clearing its
    // pad's pending negotiation (it cannot renegotiate: a second negotiation
    // drops its recording stream). Before its first negotiation that flag is
    // what makes its streaming thread negotiate at all. Added to a running
    // pipeline, the source gets such requests while it starts (the branch
    // linking into the peer connection, the valve opening); one that arrives
    // before the streaming thread has run leaves a source that never creates
    // its recording stream and waits silently for the rest of the call. So
    // requests before the first format are kept from it, and the flag they
    // raise is cleared once that format is out.
    GstPad* pad = gst_element_get_static_pad(e, "src");
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_UPSTREAM | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        [](GstPad* pad, GstPadProbeInfo* info, gpointer) -> GstPadProbeReturn {
          GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
          if (GST_EVENT_TYPE(ev) == GST_EVENT_RECONFIGURE && !gst_pad_has_current_caps(pad)) return GST_PAD_PROBE_DROP;
          if (GST_EVENT_TYPE(ev) == GST_EVENT_CAPS) gst_pad_check_reconfigure(pad);
          return GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    gst_object_unref(pad);
  }
  return e;
}

}  // namespace

// What GStreamer's threads may reach: fixed elements and a few atomics.
struct Media {
  std::weak_ptr<Core> core;
  std::uint64_t id = 0;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* mixer = nullptr;
  std::atomic<bool> play{true};
  std::mutex lock;
  std::vector<GstPad*> mixer_pads;  // one per received stream (owned refs)
  GstElement* gate = nullptr;       // set on the main thread before media flows
  std::string expected_algo, expected_fp;
  std::atomic<bool> fingerprint_failed{false};
  // Where the microphone's audio into the telephone-event mux has got to
  // (running time of the end of its last buffer); none before it flows.
  std::atomic<GstClockTime> audio_sent_until{GST_CLOCK_TIME_NONE};
};

struct Connection {
  std::uint64_t id = 0;
  std::uint64_t owner = 0;
  EventSink events;
  std::shared_ptr<Media> m;
  GstPad* sink_pad = nullptr;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  GstElement* send_bin = nullptr;
  GstElement* mic_volume = nullptr;
  GstElement* dtmf_src = nullptr;  // appsrc of telephone-event packets
  GObject* dtls = nullptr;
  guint bus_watch = 0;
  std::string echo_name;

  Direction page_direction = Direction::SendRecv;
  bool track = false, send_enabled = true, receive_enabled = true;
  std::string created_offer, created_answer;  // webrtcbin's own texts
  std::string local_text;                     // the page's local description
  unsigned local_version = 0;                 // counts the local descriptions set
  Direction local_dir = Direction::SendRecv, remote_dir = Direction::SendRecv;
  MediaInfo remote_info, local_info;
  bool have_remote = false;
  std::vector<Candidate> candidates;
  bool gathered = false;
  std::optional<Codec> send_codec, send_te;
  std::optional<std::string> dtls_role;  // ours, once the first negotiation settled it
  std::vector<guint> timers;
  bool closed = false;

  // The STUN server's name is looked up when the connection is made, and
  // webrtcbin gets its address: libnice, given the name, looks it up only
  // when gathering starts and, when that fails (no DNS, no network), never
  // reports gathering complete. Gathering waits for the look-up, which runs
  // while the page creates its description.
  std::string stun_host, stun_port;
  GCancellable* stun_lookup = nullptr;      // while the look-up runs
  std::vector<std::function<void(bool closed)>> after_stun;  // what waits for it
  guint stun_timer = 0;

  // Our o= session id, the same in every description of the connection; the
  // version is local_version, one more for every local description set.
  std::string session_id;
  // Our ICE credentials, as the last local description stated them, and the
  // far end's from its last description.
  std::string ice_ufrag, ice_pwd, remote_ufrag;
  // The pending remote offer changes the far end's credentials: the answer
  // restarts ICE with new credentials of ours.
  bool remote_restart = false;
  std::string restart_ufrag, restart_pwd;
  bool negotiated_once = false;  // a first offer/answer exchange completed
  // A re-offer of ours: webrtcbin cannot roll back, so it gets the offer only
  // together with its answer. `before_offer` is what a rollback restores.
  std::optional<std::string> deferred_offer;
  struct LocalState {
    std::string text;
    MediaInfo info;
    Direction dir = Direction::SendRecv;
  };
  std::optional<LocalState> before_offer;
  struct RemoteState {
    MediaInfo info;
    Direction dir = Direction::SendRecv;
    std::string ufrag, algo, fp;
  };
  std::optional<RemoteState> before_remote;  // while a remote offer is pending
  // The telephone-event being sent (RFC 4733), packet by packet.
  struct Tone {
    int number = 0;
    unsigned total = 0;       // its duration in clock units
    unsigned step = 0;        // one packet interval in clock units
    GstClockTime start = 0;   // running time of its first packet
    guint32 ts = 0;           // RTP timestamp of the event
    unsigned sent = 0;        // packets sent so far
  };
  std::optional<Tone> tone;
  // Tones asked for before the microphone's first audio reached webrtcbin.
  // Its sink pad holds any buffer that comes before the audio's format, and a
  // tone held there would stop the audio behind it: these wait, in order.
  struct ToneRequest {
    int number = 0;
    unsigned duration_ms = 0;
  };
  std::deque<ToneRequest> tones_waiting;
  guint tone_timer = 0;  // sends the current tone's packets, starts waiting ones
  GstClockTime tones_until = 0;  // running time after the last tone's end
  guint16 tone_seq = 0;
};

struct Core {
  EngineOptions options;
  std::map<std::uint64_t, std::unique_ptr<Connection>> conns;
  std::uint64_t next_id = 1;

  Connection* find(std::uint64_t id) {
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second.get();
  }
};

namespace {

// Runs `fn` on the main thread with the connection, if it still exists.
void on_main(const std::shared_ptr<Media>& m, std::function<void(Core&, Connection&)> fn) {
  std::weak_ptr<Core> weak = m->core;
  std::uint64_t id = m->id;
  post_main([weak, id, fn = std::move(fn)]() {
    auto core = weak.lock();
    if (!core) return;
    Connection* c = core->find(id);
    if (c && !c->closed) fn(*core, *c);
  });
}

template <typename Fn>
void connect_media(gpointer instance, const char* signal, Fn handler, const std::shared_ptr<Media>& m) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new std::shared_ptr<Media>(m),
                        [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<Media>*>(d); },
                        GConnectFlags(0));
}

Media& media_of(gpointer d) { return **static_cast<std::shared_ptr<Media>*>(d); }
std::shared_ptr<Media> shared_of(gpointer d) { return *static_cast<std::shared_ptr<Media>*>(d); }

std::string local_view(const Connection& c) {
  LocalEdits e;
  e.candidates = c.candidates;
  e.gathering_complete = c.gathered;
  return finish_local(c.local_text, e);
}

void emit(Connection& c, const std::string& type, json detail) {
  if (c.events) c.events(type, detail);
}

// Applies who may send and who may play, from the directions both sides agreed.
void apply_flow(Connection& c) {
  bool send = c.track && sends(c.local_dir) && receives(c.remote_dir) && !c.m->fingerprint_failed;
  bool play = receives(c.local_dir) && sends(c.remote_dir) && c.receive_enabled && !c.m->fingerprint_failed;
  if (c.m->gate) g_object_set(c.m->gate, "drop", !send, nullptr);
  if (c.mic_volume) g_object_set(c.mic_volume, "mute", !c.send_enabled, nullptr);
  c.m->play = play;
  std::lock_guard<std::mutex> g(c.m->lock);
  for (GstPad* p : c.m->mixer_pads) g_object_set(p, "mute", !play, nullptr);
}

json negotiated(const Connection& c) {
  json j = json::object();
  j["dtmf"] = c.dtmf_src != nullptr || (c.send_te.has_value() && c.track);
  j["codec"] = c.send_codec ? c.send_codec->name : "";
  j["local"] = direction_name(c.local_dir);
  j["remote"] = direction_name(c.remote_dir);
  return j;
}

GstCaps* codec_preferences();
void end_tone(Connection& c);

// Builds microphone -> processing -> encoder -> payloader -> gate -> mux into
// webrtcbin, once the codec is known.
std::optional<std::string> build_send(Core& core, Connection& c) {
  if (c.send_bin || !c.track || !c.send_codec) return std::nullopt;
  const Codec& codec = *c.send_codec;
  std::string error;
  GstElement* src = make_device(core.options.audio_source, true, core.options.client_name, error);
  if (!src) return error;
  GstElement* bin = gst_bin_new(nullptr);
  GstElement* conv = make("audioconvert");
  GstElement* res = make("audioresample");
  GstElement* caps = make("capsfilter");
  GstElement* dsp = make("webrtcdsp");
  GstElement* vol = make("volume");
  GstElement* conv2 = make("audioconvert");
  GstElement* res2 = make("audioresample");
  GstElement* caps2 = make("capsfilter");
  GstElement *enc = nullptr, *pay = nullptr;
  int rate = 8000;
  if (codec.name == "OPUS") {
    enc = make("opusenc");
    pay = make("rtpopuspay");
    rate = 48000;
    g_object_set(enc, "bitrate", 32000, "frame-size", 20, "inband-fec", TRUE, "packet-loss-percentage", 5, nullptr);
    gst_util_set_object_arg(G_OBJECT(enc), "audio-type", "voice");
  } else if (codec.name == "PCMU") {
    enc = make("mulawenc");
    pay = make("rtppcmupay");
  } else {
    enc = make("alawenc");
    pay = make("rtppcmapay");
  }
  GstElement* gate = make("valve");
  GstElement* mux = make("rtpdtmfmux");
  gst_bin_add_many(GST_BIN(bin), src, conv, res, caps, dsp, vol, conv2, res2, caps2, enc, pay, gate, mux, nullptr);

  GstCaps* c1 = gst_caps_from_string("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1");
  g_object_set(caps, "caps", c1, nullptr);
  gst_caps_unref(c1);
  GstCaps* c2 = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, rate, "channels", G_TYPE_INT, 1, nullptr);
  g_object_set(caps2, "caps", c2, nullptr);
  gst_caps_unref(c2);
  g_object_set(dsp, "probe", c.echo_name.c_str(), nullptr);
  g_object_set(vol, "mute", !c.send_enabled, nullptr);
  g_object_set(pay, "pt", codec.pt, nullptr);
  if (codec.name != "OPUS") g_object_set(pay, "min-ptime", gint64(20 * GST_MSECOND), "max-ptime", gint64(20 * GST_MSECOND), nullptr);
  g_object_set(gate, "drop", TRUE, nullptr);

  if (!gst_element_link_many(src, conv, res, caps, dsp, vol, conv2, res2, caps2, enc, pay, gate, mux, nullptr)) {
    gst_object_unref(bin);
    return std::string("the microphone branch cannot be linked");
  }
  {
    GstPad* audio_in = gst_element_get_static_pad(gate, "src");
    gst_pad_add_probe(
        audio_in, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
          GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
          if (GST_BUFFER_PTS_IS_VALID(b))
            media_of(d).audio_sent_until =
                GST_BUFFER_PTS(b) + (GST_BUFFER_DURATION_IS_VALID(b) ? GST_BUFFER_DURATION(b) : 0);
          return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<Media>(c.m), [](gpointer d) { delete static_cast<std::shared_ptr<Media>*>(d); });
    gst_object_unref(audio_in);
  }
  if (c.send_te) {
    // Telephone-events are made here packet by packet (play_tone): timed as
    // the phone asks, each ended by three end packets. RTP timestamps follow
    // the microphone's audio (its running time at the clock rate, as the
    // audio payloader's are), so the far end places them in the same stream.
    GstElement* dtmf = make("appsrc");
    GstCaps* tc = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                      G_TYPE_STRING, "TELEPHONE-EVENT", "payload", G_TYPE_INT, c.send_te->pt,
                                      "clock-rate", G_TYPE_INT, c.send_te->rate, "timestamp-offset", G_TYPE_UINT, 0u,
                                      "seqnum-offset", G_TYPE_UINT, 0u, nullptr);
    g_object_set(dtmf, "caps", tc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, nullptr);
    gst_caps_unref(tc);
    gst_bin_add(GST_BIN(bin), dtmf);
    GstPad* mp = gst_element_request_pad_simple(mux, "priority_sink_%u");
    GstPad* dp = gst_element_get_static_pad(dtmf, "src");
    gst_pad_link(dp, mp);
    gst_object_unref(dp);
    gst_object_unref(mp);
    c.dtmf_src = dtmf;
  }
  GstPad* out = gst_element_get_static_pad(mux, "src");
  // webrtcbin's sink pad takes the audio codec's caps only: rtpdtmfmux would
  // switch them to telephone-event for each tone and fail as not-negotiated.
  gst_pad_add_probe(
      out, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer) -> GstPadProbeReturn {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
        GstCaps* caps = nullptr;
        gst_event_parse_caps(ev, &caps);
        const gchar* name =
            caps && gst_caps_get_size(caps) ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name")
                                            : nullptr;
        return name && g_ascii_strcasecmp(name, "TELEPHONE-EVENT") == 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
      },
      nullptr, nullptr);
  GstPad* ghost = gst_ghost_pad_new("src", out);
  gst_object_unref(out);
  // webrtcbin asks its sink pad's peer for caps when it makes an offer before
  // media flows; rtpdtmfmux would answer with what its telephone-event pad
  // takes, which webrtcbin cannot reconcile with the codec preferences. The
  // branch takes whatever was negotiated: answer with the preferences.
  gst_pad_add_probe(
      ghost, GST_PAD_PROBE_TYPE_QUERY_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer) -> GstPadProbeReturn {
        GstQuery* q = GST_PAD_PROBE_INFO_QUERY(info);
        if (GST_QUERY_TYPE(q) != GST_QUERY_CAPS) return GST_PAD_PROBE_OK;
        GstCaps* filter = nullptr;
        gst_query_parse_caps(q, &filter);
        GstCaps* prefs = codec_preferences();
        GstCaps* result = filter ? gst_caps_intersect_full(filter, prefs, GST_CAPS_INTERSECT_FIRST) : gst_caps_ref(prefs);
        gst_query_set_caps_result(q, result);
        gst_caps_unref(result);
        gst_caps_unref(prefs);
        return GST_PAD_PROBE_HANDLED;
      },
      nullptr, nullptr);
  gst_pad_set_active(ghost, TRUE);
  gst_element_add_pad(bin, ghost);

  gst_bin_add(GST_BIN(c.m->pipeline), bin);
  if (gst_pad_link(ghost, c.sink_pad) != GST_PAD_LINK_OK) {
    gst_bin_remove(GST_BIN(c.m->pipeline), bin);
    c.dtmf_src = nullptr;
    return std::string("the microphone branch cannot reach the peer connection");
  }
  c.send_bin = bin;
  c.mic_volume = vol;
  {
    std::lock_guard<std::mutex> g(c.m->lock);
    c.m->gate = gate;
  }
  apply_flow(c);
  gst_element_sync_state_with_parent(bin);
  return std::nullopt;
}

// Takes the microphone branch out of the pipeline (before a codec change).
void drop_send(Connection& c) {
  if (!c.send_bin) return;
  end_tone(c);
  c.m->audio_sent_until = GST_CLOCK_TIME_NONE;
  GstElement* gate = nullptr;
  {
    std::lock_guard<std::mutex> g(c.m->lock);
    gate = c.m->gate;
    c.m->gate = nullptr;
  }
  // The branch stops sending first, so that unlinking it is no flow error.
  if (gate) g_object_set(gate, "drop", TRUE, nullptr);
  GstElement* bin = c.send_bin;
  c.send_bin = nullptr;
  c.mic_volume = nullptr;
  c.dtmf_src = nullptr;
  GstPad* ghost = gst_element_get_static_pad(bin, "src");
  if (ghost) {
    gst_pad_unlink(ghost, c.sink_pad);
    gst_object_unref(ghost);
  }
  gst_element_set_state(bin, GST_STATE_NULL);
  gst_bin_remove(GST_BIN(c.m->pipeline), bin);
}

// The DTLS peer's certificate must be the one the remote description named.
// Checked when the handshake completes (webrtcbin itself accepts any).
void on_remote_certificate(GObject* transport, GParamSpec*, gpointer d) {
  Media& m = media_of(d);
  gchar* pem = nullptr;
  g_object_get(transport, "remote-certificate", &pem, nullptr);
  if (!pem) return;
  std::string algo, want;
  {
    std::lock_guard<std::mutex> g(m.lock);
    algo = m.expected_algo;
    want = m.expected_fp;
  }
  std::string got = fingerprint_of_pem(pem, algo);
  g_free(pem);
  if (!want.empty() && got == want) return;
  // Stop all media at once; the main thread reports the failure.
  m.fingerprint_failed = true;
  {
    std::lock_guard<std::mutex> g(m.lock);
    if (m.gate) g_object_set(m.gate, "drop", TRUE, nullptr);
    for (GstPad* p : m.mixer_pads) g_object_set(p, "mute", TRUE, nullptr);
  }
  m.play = false;
  on_main(shared_of(d), [](Core&, Connection& c) {
    apply_flow(c);
    emit(c, "connection", {{"state", "failed"}, {"reason", "the peer's DTLS certificate does not match its fingerprint"}});
  });
}

// Settles a negotiation from its answer (as the page set it when we answered,
// as the far end sent it otherwise): codec, telephone-event, media flow.
void negotiation_done(Core& core, Connection& c, const MediaInfo& ans, bool we_answered) {
  c.negotiated_once = true;
  // The DTLS roles stay as first agreed: a later answer of ours states the
  // same role (a browser refuses a change, and the transport is up anyway).
  if (!c.dtls_role && (ans.setup == "active" || ans.setup == "passive"))
    c.dtls_role = we_answered ? ans.setup : (ans.setup == "active" ? "passive" : "active");
  // A codec change (the far end re-offered without ours): the microphone
  // branch is built again for the codec now agreed.
  if (c.send_codec && ans.port != 0) {
    bool kept = false;
    for (const Codec& k : ans.codecs) kept |= k.name == c.send_codec->name && k.pt == c.send_codec->pt;
    if (!kept) {
      drop_send(c);
      c.send_codec.reset();
      c.send_te.reset();
    }
  }
  if (!c.send_codec) {
    for (const Codec& k : ans.codecs) {
      if (k.name == "OPUS" || k.name == "PCMU" || k.name == "PCMA") {
        c.send_codec = k;
        break;
      }
    }
  }
  if (!c.send_te && c.send_codec) c.send_te = telephone_event_for(ans, c.send_codec->rate);
  if (!c.dtls) {
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(c.transceiver, "sender", &sender, nullptr);
    if (sender) {
      GObject* t = nullptr;
      g_object_get(sender, "transport", &t, nullptr);
      if (t) {
        c.dtls = t;
        connect_media(t, "notify::remote-certificate", on_remote_certificate, c.m);
        connect_media(t, "notify::state", on_remote_certificate, c.m);
      }
      gst_object_unref(sender);
    }
  }
  if (auto err = build_send(core, c)) emit(c, "error", {{"message", *err}});
  apply_flow(c);
}

// A stream from the far end: depayload, decode and mix it into the speaker.
void on_pad_added(GstElement*, GstPad* pad, gpointer d) {
  Media& m = media_of(d);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  std::string enc;
  if (caps && gst_caps_get_size(caps) > 0) {
    const gchar* e = gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
    if (e) enc = e;
  }
  if (caps) gst_caps_unref(caps);
  for (auto& ch : enc) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  GstElement *depay = nullptr, *dec = nullptr;
  if (enc == "OPUS") {
    depay = make("rtpopusdepay");
    dec = make("opusdec");
    g_object_set(dec, "plc", TRUE, "use-inband-fec", TRUE, nullptr);
  } else if (enc == "PCMU") {
    depay = make("rtppcmudepay");
    dec = make("mulawdec");
  } else if (enc == "PCMA") {
    depay = make("rtppcmadepay");
    dec = make("alawdec");
  }
  GstElement* bin = gst_bin_new(nullptr);
  if (!depay) {
    GstElement* sink = make("fakesink");
    g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(bin), sink);
    GstPad* sp = gst_element_get_static_pad(sink, "sink");
    GstPad* ghost = gst_ghost_pad_new("sink", sp);
    gst_object_unref(sp);
    gst_element_add_pad(bin, ghost);
    gst_bin_add(GST_BIN(m.pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    gst_pad_link(pad, ghost);
    return;
  }
  GstElement* conv = make("audioconvert");
  GstElement* res = make("audioresample");
  GstElement* cf = make("capsfilter");
  GstCaps* c1 = gst_caps_from_string("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1");
  g_object_set(cf, "caps", c1, nullptr);
  gst_caps_unref(c1);
  gst_bin_add_many(GST_BIN(bin), depay, conv, res, cf, nullptr);
  if (dec) {
    gst_bin_add(GST_BIN(bin), dec);
    gst_element_link_many(depay, dec, conv, nullptr);
  } else {
    gst_element_link(depay, conv);
  }
  gst_element_link_many(conv, res, cf, nullptr);
  GstPad* dp = gst_element_get_static_pad(depay, "sink");
  GstPad* gin = gst_ghost_pad_new("sink", dp);
  gst_object_unref(dp);
  gst_element_add_pad(bin, gin);
  GstPad* cp = gst_element_get_static_pad(cf, "src");
  GstPad* gout = gst_ghost_pad_new("src", cp);
  gst_object_unref(cp);
  gst_element_add_pad(bin, gout);

  gst_bin_add(GST_BIN(m.pipeline), bin);
  GstPad* mp = gst_element_request_pad_simple(m.mixer, "sink_%u");
  g_object_set(mp, "mute", !m.play.load(), nullptr);
  gst_pad_link(gout, mp);
  {
    std::lock_guard<std::mutex> g(m.lock);
    m.mixer_pads.push_back(mp);  // keeps the request's reference
  }
  gst_element_sync_state_with_parent(bin);
  gst_pad_link(pad, gin);
  std::string kind = enc;
  on_main(shared_of(d), [kind](Core&, Connection& c) { emit(c, "media", {{"encoding", kind}}); });
}

// webrtcbin exposes one stream per transceiver: received telephone-events
// stay inside it, on a payload pad of its rtpbin. They are read there (RFC
// 4733: event, end bit and volume, duration) and dropped.
struct EventReader {
  std::shared_ptr<Media> m;
  int kind = -1;  // unknown, 0 audio, 1 telephone-event
  guint32 last_ts = 0;
  bool seen = false;
};

GstPadProbeReturn read_telephone_event(GstPad* pad, GstPadProbeInfo* info, gpointer d) {
  auto* r = static_cast<EventReader*>(d);
  if (r->kind < 0) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    const gchar* enc = caps && gst_caps_get_size(caps)
                           ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name")
                           : nullptr;
    r->kind = enc && g_ascii_strcasecmp(enc, "TELEPHONE-EVENT") == 0 ? 1 : 0;
    if (caps) gst_caps_unref(caps);
  }
  if (r->kind == 0) return GST_PAD_PROBE_REMOVE;
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (buf && gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) {
    guint32 ts = gst_rtp_buffer_get_timestamp(&rtp);
    guint len = gst_rtp_buffer_get_payload_len(&rtp);
    const guint8* p = static_cast<const guint8*>(gst_rtp_buffer_get_payload(&rtp));
    if (len >= 4 && p[0] < 16 && (!r->seen || ts != r->last_ts)) {
      r->seen = true;
      r->last_ts = ts;
      std::string tone(1, kToneNames[p[0]]);
      on_main(r->m, [tone](Core&, Connection& c) { emit(c, "dtmf", {{"tone", tone}}); });
    }
    gst_rtp_buffer_unmap(&rtp);
  }
  return GST_PAD_PROBE_DROP;
}

void on_rtpbin_pad(GstElement*, GstPad* pad, gpointer d) {
  const gchar* name = GST_PAD_NAME(pad);
  if (!g_str_has_prefix(name, "recv_rtp_src_")) return;
  auto* r = new EventReader{shared_of(d)};
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, read_telephone_event, r,
                    [](gpointer x) { delete static_cast<EventReader*>(x); });
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer d) {
  std::string line = candidate ? candidate : "";
  if (line.rfind("a=", 0) == 0) line = line.substr(2);
  if (!usable_candidate(line)) return;
  on_main(shared_of(d), [mline, line](Core&, Connection& c) {
    c.candidates.push_back({mline, line});
    json detail = {{"candidate", line}, {"sdpMLineIndex", mline}, {"sdpMid", c.local_info.mid}};
    if (!c.local_text.empty()) detail["sdp"] = local_view(c), detail["version"] = c.local_version;
    emit(c, "candidate", detail);
  });
}

void gathering_changed(Connection& c, GstWebRTCICEGatheringState s) {
  if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) c.gathered = true;
  if (s == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING) c.gathered = false;
  json detail = {{"state", gathering_name(s)}};
  if (!c.local_text.empty()) detail["sdp"] = local_view(c), detail["version"] = c.local_version;
  emit(c, "gathering", detail);
}

GstPromise* promise_for(const std::shared_ptr<Media>& m, std::function<void(Core&, Connection&, const GstStructure*)> fn);

void on_gathering(GObject* w, GParamSpec*, gpointer d) {
  GstWebRTCICEGatheringState s;
  g_object_get(w, "ice-gathering-state", &s, nullptr);
  on_main(shared_of(d), [s](Core&, Connection& c) {
    if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return gathering_changed(c, s);
    // When gathering ends at once (no STUN server to wait for), webrtcbin
    // reports it before it has handed over the candidates, which wait in its
    // task queue: a request through that queue comes back after them.
    GstPromise* p = promise_for(c.m, [](Core&, Connection& c, const GstStructure*) {
      gathering_changed(c, GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE);
    });
    g_signal_emit_by_name(c.m->webrtc, "get-stats", nullptr, p);
    gst_promise_unref(p);
  });
}

void on_ice_state(GObject* w, GParamSpec*, gpointer d) {
  GstWebRTCICEConnectionState s;
  g_object_get(w, "ice-connection-state", &s, nullptr);
  on_main(shared_of(d), [s](Core&, Connection& c) { emit(c, "ice", {{"state", ice_connection_name(s)}}); });
}

void on_connection_state(GObject* w, GParamSpec*, gpointer d) {
  GstWebRTCPeerConnectionState s;
  g_object_get(w, "connection-state", &s, nullptr);
  on_main(shared_of(d), [s](Core&, Connection& c) {
    if (c.m->fingerprint_failed) return;
    emit(c, "connection", {{"state", connection_name(s)}});
  });
}

gboolean on_bus(GstBus*, GstMessage* msg, gpointer d) {
  auto m = shared_of(d);
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    on_main(m, [text](Core&, Connection& c) { emit(c, "error", {{"message", text}}); });
  }
  return G_SOURCE_CONTINUE;
}

GstCaps* codec_preferences() {
  return gst_caps_from_string(
      "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,encoding-params=(string)2,"
      "minptime=(string)10,useinbandfec=(string)1;"
      "application/x-rtp,media=audio,encoding-name=PCMU,clock-rate=8000,payload=0;"
      "application/x-rtp,media=audio,encoding-name=PCMA,clock-rate=8000,payload=8");
}

// Telephone-event for the offers: one per clock rate of the offered codecs.
const Codec kTe48{110, "TELEPHONE-EVENT", 48000, 1, "0-16"};
const Codec kTe8{126, "TELEPHONE-EVENT", 8000, 1, "0-16"};

std::string offer_with_te(const std::string& text) {
  LocalEdits e;
  e.telephone_event = kTe48;
  std::string t = finish_local(text, e);
  // finish_local adds one only when none exists: add the 8 kHz one explicitly.
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new_from_text(t.c_str(), &msg);
  if (!msg) return t;
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); i++) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(msg, i));
    if (std::string(gst_sdp_media_get_media(media)) != "audio" || gst_sdp_media_get_port(media) == 0) continue;
    std::string pt = std::to_string(kTe8.pt);
    gst_sdp_media_add_format(media, pt.c_str());
    gst_sdp_media_add_attribute(media, "rtpmap", (pt + " telephone-event/8000").c_str());
    gst_sdp_media_add_attribute(media, "fmtp", (pt + " 0-16").c_str());
  }
  gchar* out = gst_sdp_message_as_text(msg);
  std::string s = out;
  g_free(out);
  gst_sdp_message_free(msg);
  return s;
}

using PromiseFn = std::function<void(Core&, Connection&, const GstStructure*)>;

// Emits a webrtcbin action with a promise whose reply comes back on the main thread.
GstPromise* promise_for(const std::shared_ptr<Media>& m, PromiseFn fn) {
  struct Ctx {
    std::shared_ptr<Media> m;
    PromiseFn fn;
  };
  auto* ctx = new Ctx{m, std::move(fn)};
  return gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer d) {
        auto* ctx = static_cast<Ctx*>(d);
        const GstStructure* r = gst_promise_get_reply(p);
        // A reply without a structure is a success (set-*-description).
        GstStructure* copy = r ? gst_structure_copy(r) : nullptr;
        if (!copy && gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) copy = gst_structure_new_empty("reply");
        auto fn = ctx->fn;
        on_main(ctx->m, [fn, copy](Core& core, Connection& c) {
          fn(core, c, copy);
          if (copy) gst_structure_free(copy);
        });
      },
      ctx, [](gpointer d) { delete static_cast<Ctx*>(d); });
}

std::optional<std::string> reply_error(const GstStructure* r) {
  if (!r) return std::string("the peer connection gave no reply");
  if (gst_structure_has_field(r, "error")) {
    const GError* err = nullptr;
    gst_structure_get(r, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err ? err->message : "the peer connection failed";
    if (err) g_error_free(const_cast<GError*>(err));
    return text;
  }
  return std::nullopt;
}

std::string description_text(const GstStructure* r, const char* field) {
  GstWebRTCSessionDescription* desc = nullptr;
  if (!r || !gst_structure_get(r, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) || !desc) return "";
  gchar* t = gst_sdp_message_as_text(desc->sdp);
  std::string s = t ? t : "";
  g_free(t);
  gst_webrtc_session_description_free(desc);
  return s;
}

GstWebRTCSessionDescription* make_description(GstWebRTCSDPType type, const std::string& text) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &msg) != GST_SDP_OK) return nullptr;
  return gst_webrtc_session_description_new(type, msg);
}

// Sends one RFC 4733 packet of the current tone: marker on the first, the end
// bit and the final duration on the last.
void push_tone_packet(Connection& c, bool end, unsigned duration) {
  if (!c.dtmf_src || !c.tone) return;
  const Connection::Tone& t = *c.tone;
  GstBuffer* buf = gst_rtp_buffer_new_allocate(4, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (gst_rtp_buffer_map(buf, GST_MAP_WRITE, &rtp)) {
    gst_rtp_buffer_set_payload_type(&rtp, static_cast<guint8>(c.send_te ? c.send_te->pt : 101));
    gst_rtp_buffer_set_seq(&rtp, c.tone_seq++);
    gst_rtp_buffer_set_timestamp(&rtp, t.ts);
    gst_rtp_buffer_set_marker(&rtp, t.sent == 0);
    auto* p = static_cast<guint8*>(gst_rtp_buffer_get_payload(&rtp));
    p[0] = static_cast<guint8>(t.number);
    p[1] = static_cast<guint8>((end ? 0x80 : 0) | 10);  // volume -10 dBm0
    p[2] = static_cast<guint8>(duration >> 8);
    p[3] = static_cast<guint8>(duration & 0xff);
    gst_rtp_buffer_unmap(&rtp);
  }
  GstClockTime interval = GST_MSECOND * 20;
  GST_BUFFER_PTS(buf) = t.start + interval * std::min<unsigned>(t.sent, t.total / std::max(1u, t.step));
  GST_BUFFER_DURATION(buf) = end ? 0 : interval;
  c.tone->sent++;
  GstFlowReturn ret = GST_FLOW_OK;
  g_signal_emit_by_name(c.dtmf_src, "push-buffer", buf, &ret);
  gst_buffer_unref(buf);
}

// Ends the current tone: three end packets with its final duration.
void end_tone(Connection& c) {
  if (!c.tone) return;
  unsigned done = std::min(c.tone->total, c.tone->sent * c.tone->step);
  for (int i = 0; i < 3; i++) push_tone_packet(c, true, std::max(done, c.tone->step));
  // The next event starts a packet interval after this one's last packet.
  const Connection::Tone& t = *c.tone;
  c.tones_until = t.start + GST_MSECOND * 20 * (std::min(t.sent, t.total / std::max(1u, t.step)) + 1);
  c.tone.reset();
}

void close_connection(Connection& c) {
  if (c.closed) return;
  c.closed = true;
  for (guint t : c.timers) g_source_remove(t);
  c.timers.clear();
  c.tone_timer = 0;
  if (c.stun_timer) g_source_remove(c.stun_timer);
  c.stun_timer = 0;
  if (c.stun_lookup) {
    g_cancellable_cancel(c.stun_lookup);
    g_object_unref(c.stun_lookup);
    c.stun_lookup = nullptr;
  }
  for (auto& fn : std::exchange(c.after_stun, {})) fn(true);
  if (c.bus_watch) g_source_remove(c.bus_watch);
  c.bus_watch = 0;
  if (c.m->pipeline) {
    gst_element_set_state(c.m->pipeline, GST_STATE_NULL);
    for (gpointer fn : {(gpointer)on_pad_added, (gpointer)on_ice_candidate, (gpointer)on_gathering,
                        (gpointer)on_ice_state, (gpointer)on_connection_state})
      g_signal_handlers_disconnect_matched(c.m->webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, fn, nullptr);
    if (c.dtls) {
      g_signal_handlers_disconnect_matched(c.dtls, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, (gpointer)on_remote_certificate,
                                           nullptr);
      g_object_unref(c.dtls);
      c.dtls = nullptr;
    }
    {
      std::lock_guard<std::mutex> g(c.m->lock);
      for (GstPad* p : c.m->mixer_pads) {
        gst_element_release_request_pad(c.m->mixer, p);
        gst_object_unref(p);
      }
      c.m->mixer_pads.clear();
      c.m->gate = nullptr;
    }
    if (c.transceiver) gst_object_unref(c.transceiver);
    c.transceiver = nullptr;
    if (c.sink_pad) {
      gst_element_release_request_pad(c.m->webrtc, c.sink_pad);
      gst_object_unref(c.sink_pad);
    }
    c.sink_pad = nullptr;
    gst_object_unref(c.m->pipeline);
    c.m->pipeline = nullptr;
    c.m->webrtc = nullptr;
    c.m->mixer = nullptr;
  }
}

// Characters for ICE credentials (RFC 8839 ice-char).
std::string ice_chars(std::size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i++) out += kChars[g_random_int_range(0, 64)];
  return out;
}

// What every description of ours states: our session id with the version it
// will have once set, the DTLS role first agreed, and our ICE credentials
// (new ones when answering the far end's ICE restart).
LocalEdits own_edits(const Connection& c, bool answer) {
  LocalEdits e;
  e.session_id = c.session_id;
  e.session_version = c.local_version + 1;
  e.setup = c.dtls_role;
  if (answer && c.remote_restart) {
    e.ice_ufrag = c.restart_ufrag;
    e.ice_pwd = c.restart_pwd;
  } else {
    e.ice_ufrag = c.ice_ufrag;
    e.ice_pwd = c.ice_pwd;
  }
  return e;
}

// A local description the page set: stamped with our session id and its
// version, and our credentials taken from it.
void commit_local(Connection& c, const std::string& sdp, const MediaInfo& info) {
  c.local_version++;
  LocalEdits o;
  o.session_id = c.session_id;
  o.session_version = c.local_version;
  c.local_text = finish_local(sdp, o);
  c.local_info = info;
  c.local_dir = info.direction;
  if (!info.ice_ufrag.empty() && !info.ice_pwd.empty()) {
    c.ice_ufrag = info.ice_ufrag;
    c.ice_pwd = info.ice_pwd;
  }
}

// webrtcbin's answer as the page and the far end see it (and as webrtcbin is
// given it back). webrtcbin rejects an offer whose codecs do not include the
// one it sends already (a re-offer with PCMU only): the audio line is then
// accepted with the offer's first codec we have, and the engine switches to it.
std::string answer_text(Connection& c, std::string raw) {
  MediaInfo mine;
  if (!read_audio(raw, mine) && mine.port == 0 && c.remote_info.port != 0 && !c.local_info.fingerprint.empty()) {
    for (const Codec& k : c.remote_info.codecs) {
      if (k.name != "OPUS" && k.name != "PCMU" && k.name != "PCMA") continue;
      std::vector<Codec> codecs{k};
      if (auto te = telephone_event_for(c.remote_info, k.rate); te && te->rate == k.rate) codecs.push_back(*te);
      raw = accept_audio(raw, codecs, c.local_info.fingerprint_algo + " " + c.local_info.fingerprint);
      break;
    }
  }
  LocalEdits e = own_edits(c, true);
  e.direction = intersect(c.page_direction, reversed(c.remote_info.direction));
  if (!read_audio(raw, mine)) {
    for (const Codec& k : mine.codecs)
      if (k.name != "TELEPHONE-EVENT") {
        e.telephone_event = telephone_event_for(c.remote_info, k.rate);
        break;
      }
  }
  LocalEdits te = own_edits(c, true);
  te.telephone_event = e.telephone_event;
  c.created_answer = finish_local(raw, te);
  e.candidates = c.candidates;
  e.gathering_complete = c.gathered && !c.candidates.empty();
  return finish_local(raw, e);
}

// The look-up is over (or given up): webrtcbin gets the server, by address
// when one was found, by name when the look-up took too long (libnice then
// looks it up itself), none when the name does not resolve; then what waited
// for it runs.
void stun_settled(Connection& c, const std::string& address, bool gave_up) {
  if (c.stun_timer) g_source_remove(c.stun_timer);
  c.stun_timer = 0;
  if (c.stun_lookup) {
    if (gave_up) g_cancellable_cancel(c.stun_lookup);
    g_object_unref(c.stun_lookup);
    c.stun_lookup = nullptr;
  }
  std::string server = !address.empty() ? address : gave_up ? c.stun_host : "";
  if (!server.empty() && c.m->webrtc)
    g_object_set(c.m->webrtc, "stun-server", ("stun://" + server + ":" + c.stun_port).c_str(), nullptr);
  for (auto& fn : std::exchange(c.after_stun, {})) fn(false);
}

// How long a slow name server may hold up gathering before libnice is left
// to look the name up itself.
constexpr guint kStunLookupMs = 300;

void look_up_stun(const std::shared_ptr<Core>& core, Connection& c) {
  struct Ctx {
    std::weak_ptr<Core> core;
    std::uint64_t id;
  };
  c.stun_lookup = g_cancellable_new();
  GResolver* resolver = g_resolver_get_default();
  g_resolver_lookup_by_name_async(
      resolver, c.stun_host.c_str(), c.stun_lookup,
      [](GObject* src, GAsyncResult* res, gpointer d) {
        std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(d));
        GError* err = nullptr;
        GList* list = g_resolver_lookup_by_name_finish(G_RESOLVER(src), res, &err);
        std::string address;
        for (GList* l = list; l; l = l->next) {
          auto* a = G_INET_ADDRESS(l->data);
          if (g_inet_address_get_family(a) != G_SOCKET_FAMILY_IPV4) continue;
          gchar* t = g_inet_address_to_string(a);
          address = t;
          g_free(t);
          break;
        }
        g_resolver_free_addresses(list);
        bool cancelled = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (err) g_error_free(err);
        if (cancelled) return;
        auto core = ctx->core.lock();
        if (!core) return;
        Connection* c = core->find(ctx->id);
        if (c && !c->closed && c->stun_lookup) stun_settled(*c, address, false);
      },
      new Ctx{core, c.id});
  g_object_unref(resolver);
  struct TimerCtx {
    std::weak_ptr<Core> core;
    std::uint64_t id;
  };
  c.stun_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kStunLookupMs,
      [](gpointer d) -> gboolean {
        auto* t = static_cast<TimerCtx*>(d);
        if (auto core = t->core.lock())
          if (Connection* c = core->find(t->id); c && !c->closed) {
            c->stun_timer = 0;
            stun_settled(*c, "", true);
          }
        return G_SOURCE_REMOVE;
      },
      new TimerCtx{core, c.id}, [](gpointer d) { delete static_cast<TimerCtx*>(d); });
}

}  // namespace

Engine::Engine(EngineOptions options) : core_(std::make_shared<Core>()) { core_->options = std::move(options); }

Engine::~Engine() {
  for (auto& [id, c] : core_->conns) close_connection(*c);
  core_->conns.clear();
}

std::size_t Engine::live_elements() { return g_live.load(); }
std::size_t Engine::connections() const { return core_->conns.size(); }

std::optional<std::string> Engine::unavailable() const {
  std::string why;
  if (!gst_ready(why)) return why;
  for (auto& [name, package] : kElements) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (!f) return std::string("GStreamer element ") + name + " is missing (Debian package " + package + ")";
    gst_object_unref(f);
  }
  return std::nullopt;
}

std::uint64_t Engine::create(std::uint64_t owner, const json& configuration, EventSink events, std::string& error) {
  if (auto why = unavailable()) {
    error = "calls are unavailable: " + *why;
    return 0;
  }
  auto c = std::make_unique<Connection>();
  c->id = core_->next_id++;
  c->owner = owner;
  c->events = std::move(events);
  c->m = std::make_shared<Media>();
  c->m->core = core_;
  c->m->id = c->id;
  c->echo_name = "orvanta-echo-" + std::to_string(c->id);
  // A positive 62-bit number, as browsers choose theirs.
  c->session_id = std::to_string(((std::uint64_t(g_random_int()) << 32) | g_random_int()) & 0x3fffffffffffffffULL);

  GstElement* pipeline = gst_pipeline_new(nullptr);
  count_object(G_OBJECT(pipeline));
  g_signal_connect(pipeline, "deep-element-added",
                   G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer) { count_object(G_OBJECT(e)); }), nullptr);
  GstElement* webrtc = make("webrtcbin");
  gst_bin_add(GST_BIN(pipeline), webrtc);
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  g_object_set(webrtc, "latency", core_->options.latency_ms, nullptr);

  // The first STUN server of the configuration; TURN is not used.
  if (configuration.is_object() && configuration.contains("iceServers") && configuration["iceServers"].is_array()) {
    for (const json& server : configuration["iceServers"]) {
      if (!server.is_object() || !server.contains("urls")) continue;
      std::vector<std::string> urls;
      if (server["urls"].is_string()) urls.push_back(server["urls"]);
      if (server["urls"].is_array())
        for (const json& u : server["urls"])
          if (u.is_string()) urls.push_back(u);
      bool set = false;
      for (const std::string& u : urls) {
        if (u.rfind("stun:", 0) == 0 && u.find('?') == std::string::npos) {
          std::string rest = u.substr(5);
          if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
          if (rest.find(':') == std::string::npos) rest += ":3478";
          std::size_t colon = rest.rfind(':');
          std::string host = rest.substr(0, colon);
          if (g_hostname_is_ip_address(host.c_str())) {
            g_object_set(webrtc, "stun-server", ("stun://" + rest).c_str(), nullptr);
          } else {
            c->stun_host = host;
            c->stun_port = rest.substr(colon + 1);
          }
          set = true;
          break;
        }
      }
      if (set) break;
    }
  }
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    // No UPnP: libnice would multicast SSDP discovery on every interface for
    // every call, and wait for routers to answer.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
      GObject* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
        // Connectivity checks 5 ms apart (the least ICE allows) rather than
        // libnice's 20: the pair is up some 40 ms sooner after the answer.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "stun-pacing-timer"))
          g_object_set(agent, "stun-pacing-timer", guint(5), nullptr);
        g_object_unref(agent);
      }
    }
    g_object_unref(ice);
  }

  // Speaker: silence mixed with what the far end sends, through the echo probe.
  std::string err;
  GstElement* sink = make_device(core_->options.audio_sink, false, core_->options.client_name, err);
  if (!sink) {
    gst_object_unref(pipeline);
    error = err;
    return 0;
  }
  GstElement* silence = make("audiotestsrc");
  g_object_set(silence, "is-live", TRUE, "samplesperbuffer", 480, nullptr);
  gst_util_set_object_arg(G_OBJECT(silence), "wave", "silence");
  GstElement* mixer = make("audiomixer");
  // Slack for a decoded stream that comes late under load: without it the
  // mixer plays that period without the far end (a gap) and drops it after.
  g_object_set(mixer, "latency", guint64(30 * GST_MSECOND), nullptr);
  GstElement* conv = make("audioconvert");
  GstElement* res = make("audioresample");
  GstElement* cf = make("capsfilter");
  GstCaps* caps = gst_caps_from_string("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1");
  g_object_set(cf, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstElement* probe = make("webrtcechoprobe", c->echo_name.c_str());
  gst_bin_add_many(GST_BIN(pipeline), silence, mixer, conv, res, cf, probe, sink, nullptr);
  GstCaps* sc = gst_caps_from_string("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1");
  bool linked = gst_element_link_filtered(silence, mixer, sc) &&
                gst_element_link_many(mixer, conv, res, cf, probe, sink, nullptr);
  gst_caps_unref(sc);
  if (!linked) {
    gst_object_unref(pipeline);
    error = "the audio sink cannot be linked";
    return 0;
  }

  // One audio transceiver. The sink pad comes first: setting codec preferences
  // on a transceiver of its own would make webrtcbin add a second one.
  c->sink_pad = gst_element_request_pad_simple(webrtc, "sink_%u");
  g_object_get(c->sink_pad, "transceiver", &c->transceiver, nullptr);
  GstCaps* prefs = codec_preferences();
  g_object_set(c->transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, "codec-preferences", prefs,
               nullptr);
  gst_caps_unref(prefs);

  c->m->pipeline = pipeline;
  c->m->webrtc = webrtc;
  c->m->mixer = mixer;
  connect_media(webrtc, "pad-added", on_pad_added, c->m);
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin")) {
    connect_media(rtpbin, "pad-added", on_rtpbin_pad, c->m);
    gst_object_unref(rtpbin);
  }
  connect_media(webrtc, "on-ice-candidate", on_ice_candidate, c->m);
  connect_media(webrtc, "notify::ice-gathering-state", on_gathering, c->m);
  connect_media(webrtc, "notify::ice-connection-state", on_ice_state, c->m);
  connect_media(webrtc, "notify::connection-state", on_connection_state, c->m);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  c->bus_watch = gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, on_bus, new std::shared_ptr<Media>(c->m),
                                        [](gpointer d) { delete static_cast<std::shared_ptr<Media>*>(d); });
  gst_object_unref(bus);

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    error = "the speaker cannot be opened";
    GstBus* b = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    if (GstMessage* msg = gst_bus_pop_filtered(b, GST_MESSAGE_ERROR)) {
      GError* e = nullptr;
      gst_message_parse_error(msg, &e, nullptr);
      if (e) error += std::string(": ") + e->message;
      if (e) g_error_free(e);
      gst_message_unref(msg);
    }
    gst_object_unref(b);
    close_connection(*c);
    return 0;
  }
  std::uint64_t id = c->id;
  if (!c->stun_host.empty()) look_up_stun(core_, *c);
  core_->conns[id] = std::move(c);
  return id;
}

bool Engine::owns(std::uint64_t owner, std::uint64_t id) const {
  auto it = core_->conns.find(id);
  return it != core_->conns.end() && it->second->owner == owner;
}

void Engine::set_direction(std::uint64_t id, const std::string& direction) {
  Connection* c = core_->find(id);
  if (auto d = parse_direction(direction); c && d) c->page_direction = *d;
}

void Engine::set_track(std::uint64_t id, bool attached) {
  Connection* c = core_->find(id);
  if (!c) return;
  c->track = attached;
  if (auto err = build_send(*core_, *c)) emit(*c, "error", {{"message", *err}});
  apply_flow(*c);
}

void Engine::set_send_enabled(std::uint64_t id, bool enabled) {
  if (Connection* c = core_->find(id)) {
    c->send_enabled = enabled;
    apply_flow(*c);
  }
}

void Engine::set_receive_enabled(std::uint64_t id, bool enabled) {
  if (Connection* c = core_->find(id)) {
    c->receive_enabled = enabled;
    apply_flow(*c);
  }
}

void Engine::create_offer(std::uint64_t id, Done done) {
  Connection* c = core_->find(id);
  if (!c) return done({"the peer connection is closed", nullptr});
  if (c->negotiated_once && !c->local_text.empty()) {
    // A re-offer is the session as last agreed, offered again: webrtcbin's
    // own re-offers state a DTLS role of their own and fail outright once
    // the codec has changed.
    LocalEdits own = own_edits(*c, false);
    c->created_offer = finish_local(with_sendrecv(c->local_text), own);
    LocalEdits e = own;
    e.direction = c->page_direction;
    e.candidates = c->candidates;
    e.gathering_complete = c->gathered && !c->candidates.empty();
    return done({std::nullopt, {{"sdp", finish_local(c->created_offer, e)}}});
  }
  GstPromise* p = promise_for(c->m, [done](Core&, Connection& c, const GstStructure* r) {
    if (auto e = reply_error(r)) return done({"createOffer failed: " + *e, nullptr});
    std::string raw = description_text(r, "offer");
    if (raw.empty()) return done({"createOffer failed: no description", nullptr});
    // webrtcbin learns the telephone-event payload types from its own
    // description too, so it is given the offer with them, and with the DTLS
    // role and ICE credentials in force (its re-offers state neither).
    LocalEdits own = own_edits(c, false);
    c.created_offer = finish_local(offer_with_te(raw), own);
    LocalEdits e = own;
    e.direction = c.page_direction;
    e.candidates = c.candidates;
    e.gathering_complete = c.gathered && !c.candidates.empty();
    done({std::nullopt, {{"sdp", finish_local(c.created_offer, e)}}});
  });
  g_signal_emit_by_name(c->m->webrtc, "create-offer", nullptr, p);
  gst_promise_unref(p);
}

void Engine::create_answer(std::uint64_t id, Done done) {
  Connection* c = core_->find(id);
  if (!c) return done({"the peer connection is closed", nullptr});
  if (!c->have_remote) return done({"createAnswer needs a remote offer", nullptr});
  GstPromise* p = promise_for(c->m, [done](Core&, Connection& c, const GstStructure* r) {
    if (auto e = reply_error(r)) return done({"createAnswer failed: " + *e, nullptr});
    std::string raw = description_text(r, "answer");
    if (raw.empty()) return done({"createAnswer failed: no description", nullptr});
    done({std::nullopt, {{"sdp", answer_text(c, raw)}}});
  });
  g_signal_emit_by_name(c->m->webrtc, "create-answer", nullptr, p);
  gst_promise_unref(p);
}

void Engine::set_local(std::uint64_t id, const std::string& type, const std::string& sdp, Done done) {
  Connection* c = core_->find(id);
  if (!c) return done({"the peer connection is closed", nullptr});
  if (c->stun_lookup) {
    // Gathering starts with the local description: after the look-up.
    c->after_stun.push_back([this, id, type, sdp, done](bool closed) {
      if (closed) return done({"the peer connection is closed", nullptr});
      set_local(id, type, sdp, done);
    });
    return;
  }
  bool offer = type == "offer";
  if (!offer && type != "answer") return done({"setLocalDescription: unsupported type " + type, nullptr});
  MediaInfo info;
  if (auto err = read_audio(sdp, info)) return done({"setLocalDescription: " + *err, nullptr});
  const std::string& own = offer ? c->created_offer : c->created_answer;
  if (own.empty()) return done({std::string("setLocalDescription: no ") + type + " was created", nullptr});
  if (offer && c->negotiated_once) {
    // A re-offer reaches webrtcbin with its answer; until then it can be
    // rolled back without webrtcbin knowing of it.
    if (!c->deferred_offer) c->before_offer = Connection::LocalState{c->local_text, c->local_info, c->local_dir};
    c->deferred_offer = with_sendrecv(own);
    commit_local(*c, sdp, info);
    return done({std::nullopt, {{"sdp", local_view(*c)}, {"version", c->local_version}, {"negotiated", negotiated(*c)}}});
  }
  GstWebRTCSessionDescription* desc =
      make_description(offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, with_sendrecv(own));
  if (!desc) return done({"setLocalDescription: the description cannot be parsed", nullptr});
  GstPromise* p = promise_for(c->m, [done, sdp, info, offer](Core& core, Connection& c, const GstStructure* r) {
    if (auto e = reply_error(r)) return done({"setLocalDescription failed: " + *e, nullptr});
    commit_local(c, sdp, info);
    if (!offer) {
      c.remote_restart = false;
      c.before_remote.reset();
      negotiation_done(core, c, info, true);
    }
    done({std::nullopt, {{"sdp", local_view(c)}, {"version", c.local_version}, {"negotiated", negotiated(c)}}});
  });
  g_signal_emit_by_name(c->m->webrtc, "set-local-description", desc, p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(desc);
}

void Engine::set_remote(std::uint64_t id, const std::string& type, const std::string& sdp, Done done) {
  Connection* c = core_->find(id);
  if (!c) return done({"the peer connection is closed", nullptr});
  bool offer = type == "offer";
  if (!offer && type != "answer") return done({"setRemoteDescription: unsupported type " + type, nullptr});
  Prepared prep;
  if (auto err = prepare_for_webrtcbin(sdp, offer, prep)) return done({"setRemoteDescription: " + *err, nullptr});
  std::shared_ptr<Media> m = c->m;
  std::string text = prep.text;
  MediaInfo info = prep.audio;
  // Hands the description to webrtcbin (after a deferred re-offer of ours).
  auto apply = [m, text, info, offer, done](Core&, Connection& c) {
    GstWebRTCSessionDescription* desc =
        make_description(offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, text);
    if (!desc) return done({"setRemoteDescription: the description cannot be parsed", nullptr});
    Connection::RemoteState before{c.remote_info, c.remote_dir, c.remote_ufrag, "", ""};
    {
      std::lock_guard<std::mutex> g(m->lock);
      before.algo = m->expected_algo;
      before.fp = m->expected_fp;
      m->expected_algo = info.fingerprint_algo;
      m->expected_fp = info.fingerprint;
    }
    GstPromise* p = promise_for(m, [done, info, offer, before](Core& core, Connection& c, const GstStructure* r) {
      if (auto e = reply_error(r)) {
        std::lock_guard<std::mutex> g(c.m->lock);
        c.m->expected_algo = before.algo;
        c.m->expected_fp = before.fp;
        return done({"setRemoteDescription failed: " + *e, nullptr});
      }
      if (offer) {
        c.before_remote = before;
        // New credentials from the far end: an ICE restart, which our answer
        // joins with new credentials of its own.
        c.remote_restart = !c.remote_ufrag.empty() && info.ice_ufrag != c.remote_ufrag;
        if (c.remote_restart) {
          c.restart_ufrag = ice_chars(16);
          c.restart_pwd = ice_chars(32);
        }
      }
      c.remote_info = info;
      c.have_remote = true;
      c.remote_dir = info.direction;
      c.remote_ufrag = info.ice_ufrag;
      if (!offer) negotiation_done(core, c, info, false);
      done({std::nullopt, {{"negotiated", negotiated(c)}, {"mid", info.mid}}});
    });
    g_signal_emit_by_name(m->webrtc, "set-remote-description", desc, p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
  };
  if (offer || !c->deferred_offer) return apply(*core_, *c);
  GstWebRTCSessionDescription* mine = make_description(GST_WEBRTC_SDP_TYPE_OFFER, *c->deferred_offer);
  if (!mine) return done({"setRemoteDescription: our offer cannot be parsed", nullptr});
  GstPromise* p = promise_for(m, [done, apply](Core& core, Connection& c, const GstStructure* r) {
    if (auto e = reply_error(r)) return done({"setRemoteDescription failed: our offer: " + *e, nullptr});
    c.deferred_offer.reset();
    c.before_offer.reset();
    apply(core, c);
  });
  g_signal_emit_by_name(m->webrtc, "set-local-description", mine, p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(mine);
}

void Engine::rollback(std::uint64_t id, Done done) {
  Connection* c = core_->find(id);
  if (!c) return done({"the peer connection is closed", nullptr});
  if (c->deferred_offer) {
    // Our re-offer never reached webrtcbin: the previous state is the state.
    if (c->before_offer) {
      c->local_text = c->before_offer->text;
      c->local_info = c->before_offer->info;
      c->local_dir = c->before_offer->dir;
    }
    c->deferred_offer.reset();
    c->before_offer.reset();
    apply_flow(*c);
    return done({std::nullopt, {{"sdp", local_view(*c)}, {"version", c->local_version}, {"negotiated", negotiated(*c)}}});
  }
  if (!c->before_remote) return done({"rollback: no offer is pending", nullptr});
  // webrtcbin cannot drop the far end's offer: it is answered inside
  // webrtcbin (that answer never leaves), and what the engine enforces goes
  // back to what was agreed before it.
  Connection::RemoteState before = *c->before_remote;
  auto restore = [before](Connection& c) {
    c.remote_info = before.info;
    c.remote_dir = before.dir;
    c.remote_ufrag = before.ufrag;
    c.remote_restart = false;
    c.before_remote.reset();
    {
      std::lock_guard<std::mutex> g(c.m->lock);
      c.m->expected_algo = before.algo;
      c.m->expected_fp = before.fp;
    }
    apply_flow(c);
  };
  GstPromise* p = promise_for(c->m, [done, restore](Core&, Connection& c, const GstStructure* r) {
    std::string raw = reply_error(r) ? "" : description_text(r, "answer");
    c.remote_restart = false;
    GstWebRTCSessionDescription* desc =
        raw.empty() ? nullptr : make_description(GST_WEBRTC_SDP_TYPE_ANSWER, with_sendrecv(finish_local(raw, own_edits(c, true))));
    if (!desc) {
      restore(c);
      return done({"rollback: the pending offer cannot be dropped", nullptr});
    }
    GstPromise* q = promise_for(c.m, [done, restore](Core&, Connection& c, const GstStructure* r2) {
      restore(c);
      if (auto e = reply_error(r2)) return done({"rollback failed: " + *e, nullptr});
      done({std::nullopt, {{"negotiated", negotiated(c)}}});
    });
    g_signal_emit_by_name(c.m->webrtc, "set-local-description", desc, q);
    gst_promise_unref(q);
    gst_webrtc_session_description_free(desc);
  });
  g_signal_emit_by_name(c->m->webrtc, "create-answer", nullptr, p);
  gst_promise_unref(p);
}

void Engine::add_candidate(std::uint64_t id, const json& candidate, Done done) {
  Connection* c = core_->find(id);
  if (!c) return done({"the peer connection is closed", nullptr});
  if (!c->have_remote) return done({"addIceCandidate needs a remote description", nullptr});
  std::string line = candidate.is_object() && candidate.contains("candidate") && candidate["candidate"].is_string()
                         ? candidate["candidate"].get<std::string>()
                         : "";
  if (line.empty()) return done({std::nullopt, nullptr});  // end of candidates
  if (line.rfind("a=", 0) == 0) line = line.substr(2);
  if (!parse_candidate(line)) return done({"addIceCandidate: the candidate cannot be parsed", nullptr});
  guint mline = 0;
  if (candidate.contains("sdpMLineIndex") && candidate["sdpMLineIndex"].is_number_unsigned())
    mline = candidate["sdpMLineIndex"].get<guint>();
  g_signal_emit_by_name(c->m->webrtc, "add-ice-candidate", mline, line.c_str());
  done({std::nullopt, nullptr});
}

namespace {

constexpr std::size_t kMaxWaitingTones = 64;

// The microphone's audio flows into the mux and its format has reached
// webrtcbin, so telephone-events can pass.
bool send_path_ready(const Connection& c) {
  return c.m->audio_sent_until != GST_CLOCK_TIME_NONE && c.sink_pad && gst_pad_has_current_caps(c.sink_pad);
}

// Starts a tone now, where the microphone's audio has got to: its first
// packet goes out at once, the rest on the timer.
void start_tone(Connection& c, int number, unsigned duration_ms) {
  // After the last tone's end even if the audio has stalled: each event has
  // its own timestamp.
  GstClockTime now = std::max<GstClockTime>(c.m->audio_sent_until, c.tones_until);
  unsigned rate = static_cast<unsigned>(c.send_te->rate > 0 ? c.send_te->rate : 8000);
  Connection::Tone t;
  t.number = number;
  t.step = rate / 50;  // one packet every 20 ms
  // The duration field has 16 bits: a longer tone stops at its limit.
  t.total = std::clamp(static_cast<unsigned>(std::uint64_t(duration_ms) * rate / 1000), t.step, 0xFFFFu);
  t.start = now;
  t.ts = static_cast<guint32>(gst_util_uint64_scale_int(now, static_cast<gint>(rate), GST_SECOND));
  c.tone = t;
  push_tone_packet(c, false, std::min(t.total, t.step));
}

// Every 20 ms while there is a tone to send or one waiting: the next packet
// of the current tone, its end, then the next waiting tone once the
// microphone's audio flows.
gboolean tone_tick(Connection& c) {
  if (c.tone) {
    Connection::Tone& t = *c.tone;
    if (t.sent * t.step < t.total) {
      push_tone_packet(c, false, std::min(t.total, (t.sent + 1) * t.step));
      return G_SOURCE_CONTINUE;
    }
    end_tone(c);
    if (!c.tones_waiting.empty()) return G_SOURCE_CONTINUE;  // a packet interval between tones
  }
  if (!c.tones_waiting.empty() && c.dtmf_src && c.send_te) {
    if (!send_path_ready(c)) return G_SOURCE_CONTINUE;
    Connection::ToneRequest next = c.tones_waiting.front();
    c.tones_waiting.pop_front();
    start_tone(c, next.number, next.duration_ms);
    return G_SOURCE_CONTINUE;
  }
  c.tones_waiting.clear();
  std::erase(c.timers, c.tone_timer);
  c.tone_timer = 0;
  return G_SOURCE_REMOVE;
}

void stop_tone_timer(Connection& c) {
  if (!c.tone_timer) return;
  g_source_remove(c.tone_timer);
  std::erase(c.timers, c.tone_timer);
  c.tone_timer = 0;
}

void run_tone_timer(Connection& c, const std::shared_ptr<Core>& core) {
  if (c.tone_timer) return;
  struct Tick {
    std::weak_ptr<Core> core;
    std::uint64_t id;
  };
  c.tone_timer = g_timeout_add_full(
      G_PRIORITY_HIGH, 20,
      [](gpointer d) -> gboolean {
        auto* tick = static_cast<Tick*>(d);
        auto core = tick->core.lock();
        Connection* c = core ? core->find(tick->id) : nullptr;
        return c ? tone_tick(*c) : G_SOURCE_REMOVE;
      },
      new Tick{core, c.id}, [](gpointer d) { delete static_cast<Tick*>(d); });
  c.timers.push_back(c.tone_timer);
}

}  // namespace

void Engine::play_tone(std::uint64_t id, const std::string& tone, unsigned duration_ms, Done done) {
  Connection* c = core_->find(id);
  if (!c) return done({"the peer connection is closed", nullptr});
  int number = tone_number(tone);
  if (number < 0) return done({"not a DTMF tone: " + tone, nullptr});
  if (!c->dtmf_src || !c->send_te) return done({"telephone-event was not negotiated", nullptr});
  if (!c->tones_waiting.empty() || !send_path_ready(*c)) {
    if (c->tones_waiting.size() >= kMaxWaitingTones) return done({"too many tones are waiting to be sent", nullptr});
    c->tones_waiting.push_back({number, duration_ms});
    run_tone_timer(*c, core_);
    return done({std::nullopt, nullptr});
  }
  // A tone still playing ends now: events never overlap. The timer starts
  // again with the new tone, so that its packets are 20 ms apart.
  end_tone(*c);
  stop_tone_timer(*c);
  start_tone(*c, number, duration_ms);
  run_tone_timer(*c, core_);
  done({std::nullopt, nullptr});
}

void Engine::close(std::uint64_t id) {
  auto it = core_->conns.find(id);
  if (it == core_->conns.end()) return;
  close_connection(*it->second);
  core_->conns.erase(it);
}

void Engine::release_owner(std::uint64_t owner) {
  std::vector<std::uint64_t> ids;
  for (auto& [id, c] : core_->conns)
    if (c->owner == owner) ids.push_back(id);
  for (auto id : ids) close(id);
}

namespace {

// "packets-received" -> "packetsReceived".
std::string camel(const char* name) {
  std::string out;
  bool up = false;
  for (const char* c = name; *c; c++) {
    if (*c == '-' || *c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    up = false;
  }
  return out;
}

// One stats structure of webrtcbin as a stats object: numbers, texts, flags
// and enumerations (by their nick, which for the type is the standard name).
json stats_object(const GstStructure* st) {
  json o = json::object();
  gst_structure_foreach(
      st,
      [](GQuark field, const GValue* v, gpointer d) -> gboolean {
        json& o = *static_cast<json*>(d);
        std::string key = camel(g_quark_to_string(field));
        GType t = G_VALUE_TYPE(v);
        if (t == G_TYPE_INT) o[key] = g_value_get_int(v);
        else if (t == G_TYPE_UINT) o[key] = g_value_get_uint(v);
        else if (t == G_TYPE_INT64) o[key] = g_value_get_int64(v);
        else if (t == G_TYPE_UINT64) o[key] = g_value_get_uint64(v);
        else if (t == G_TYPE_DOUBLE) o[key] = g_value_get_double(v);
        else if (t == G_TYPE_FLOAT) o[key] = g_value_get_float(v);
        else if (t == G_TYPE_BOOLEAN) o[key] = static_cast<bool>(g_value_get_boolean(v));
        else if (t == G_TYPE_STRING) o[key] = g_value_get_string(v) ? g_value_get_string(v) : "";
        else if (G_TYPE_IS_ENUM(t)) {
          GEnumClass* k = static_cast<GEnumClass*>(g_type_class_ref(t));
          GEnumValue* ev = g_enum_get_value(k, g_value_get_enum(v));
          if (ev) o[key] = ev->value_nick;
          g_type_class_unref(k);
        }
        return TRUE;
      },
      &o);
  return o;
}

}  // namespace

void Engine::get_stats(std::uint64_t id, Done done) {
  Connection* c = core_->find(id);
  if (!c) return done({"the peer connection is closed", nullptr});
  GstPromise* p = promise_for(c->m, [done](Core&, Connection&, const GstStructure* r) {
    if (!r) return done({"getStats failed: no reply", nullptr});
    json list = json::array();
    gst_structure_foreach(
        r,
        [](GQuark, const GValue* v, gpointer d) -> gboolean {
          if (G_VALUE_TYPE(v) == GST_TYPE_STRUCTURE)
            static_cast<json*>(d)->push_back(stats_object(gst_value_get_structure(v)));
          return TRUE;
        },
        &list);
    // The round-trip time the far end's receiver reports (RTCP) is the
    // connection's: the candidate pair carries it as its current one.
    std::optional<double> rtt;
    for (const json& s : list)
      if (s.value("type", "") == "remote-inbound-rtp" && s.contains("roundTripTime") && s["roundTripTime"].is_number())
        rtt = s["roundTripTime"].get<double>();
    for (json& s : list)
      if (s.value("type", "") == "candidate-pair" && rtt && !s.contains("currentRoundTripTime"))
        s["currentRoundTripTime"] = *rtt;
    done({std::nullopt, list});
  });
  g_signal_emit_by_name(c->m->webrtc, "get-stats", nullptr, p);
  gst_promise_unref(p);
}

void Engine::check_capture(Done done) {
  if (auto why = unavailable()) return done({"NotReadableError: calls are unavailable: " + *why, nullptr});
  std::string err;
  GstElement* src = make_device(core_->options.audio_source, true, core_->options.client_name, err);
  if (!src) return done({"NotFoundError: " + err, nullptr});
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* sink = make("fakesink");
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
  if (!gst_element_link(src, sink)) {
    gst_object_unref(pipeline);
    return done({"NotReadableError: the microphone cannot be linked", nullptr});
  }
  struct Check {
    GstElement* pipeline;
    Done done;
    guint bus = 0, timer = 0;
    bool finished = false;
    void finish(Outcome o) {
      if (finished) return;
      finished = true;
      if (timer) g_source_remove(timer);
      if (bus) g_source_remove(bus);
      timer = bus = 0;
      Done d = std::move(done);
      // Stopping a pipeline from its own bus callback is fine; freeing it is deferred.
      GstElement* p = pipeline;
      post_main([p]() {
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
      });
      d(std::move(o));
    }
  };
  auto check = std::make_shared<Check>();
  check->pipeline = pipeline;
  check->done = std::move(done);
  // The device counts as open once it has agreed on a format (a sound
  // server's source has then made its recording stream): some devices, and
  // sound-server sources that run in long blocks until a client asks for
  // less, deliver their first samples seconds later.
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  auto* weak = new std::weak_ptr<Check>(check);
  gst_pad_add_probe(
      pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      [](GstPad*, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
        if ((info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) &&
            GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_CAPS)
          return GST_PAD_PROBE_OK;
        std::weak_ptr<Check> w = *static_cast<std::weak_ptr<Check>*>(d);
        post_main([w]() {
          if (auto c = w.lock()) c->finish({std::nullopt, true});
        });
        return GST_PAD_PROBE_REMOVE;
      },
      weak, [](gpointer d) { delete static_cast<std::weak_ptr<Check>*>(d); });
  gst_object_unref(pad);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  // The callbacks hold the check alive until it finishes.
  auto* holder = new std::shared_ptr<Check>(check);
  check->bus = gst_bus_add_watch_full(
      bus, G_PRIORITY_DEFAULT,
      [](GstBus*, GstMessage* msg, gpointer d) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Check>*>(d);
        if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR) return G_SOURCE_CONTINUE;
        c->bus = 0;
        GError* e = nullptr;
        gst_message_parse_error(msg, &e, nullptr);
        std::string name = "NotReadableError";
        if (e && e->domain == GST_RESOURCE_ERROR &&
            (e->code == GST_RESOURCE_ERROR_NOT_FOUND || e->code == GST_RESOURCE_ERROR_OPEN_READ ||
             e->code == GST_RESOURCE_ERROR_OPEN_READ_WRITE))
          name = "NotFoundError";
        if (e && e->domain == GST_RESOURCE_ERROR && e->code == GST_RESOURCE_ERROR_NOT_AUTHORIZED)
          name = "NotAllowedError";
        std::string text = name + ": " + (e ? e->message : "the microphone failed");
        if (e) g_error_free(e);
        c->finish({text, nullptr});
        return G_SOURCE_REMOVE;
      },
      holder, [](gpointer d) { delete static_cast<std::shared_ptr<Check>*>(d); });
  gst_object_unref(bus);
  auto* holder2 = new std::shared_ptr<Check>(check);
  check->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 3000,
      [](gpointer d) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Check>*>(d);
        c->timer = 0;
        c->finish({"NotReadableError: the microphone does not start", nullptr});
        return G_SOURCE_REMOVE;
      },
      holder2, [](gpointer d) { delete static_cast<std::shared_ptr<Check>*>(d); });
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The bus carries the reason; the watch above reports it.
  }
}

}  // namespace orvanta::media
