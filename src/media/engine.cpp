// The media engine: the connection state and the Engine API (descriptions,
// ICE and the STUN look-up, rollback, statistics, the DTLS certificate check,
// closing), the send and receive branches and telephone-events.
#include "media/engine.h"

#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "media/connection.h"

namespace orvanta::media {

namespace {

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

std::string local_view(const Connection& c) {
  LocalEdits e;
  e.candidates = c.candidates;
  e.gathering_complete = c.gathered;
  return finish_local(c.local_text, e);
}

json negotiated(const Connection& c) {
  json j = json::object();
  j["dtmf"] = c.dtmf_src != nullptr || (c.send_te.has_value() && c.track);
  j["codec"] = c.send_codec ? c.send_codec->name : "";
  j["local"] = direction_name(c.local_dir);
  j["remote"] = direction_name(c.remote_dir);
  return j;
}

// What setting or rolling back a local description reports: the description
// as the page reads it, its version, and what the negotiation settled.
json local_result(const Connection& c) {
  return {{"sdp", local_view(c)}, {"version", c.local_version}, {"negotiated", negotiated(c)}};
}

// The DTLS peer's certificate must be the one the remote description named.
// Checked when the handshake completes (webrtcbin itself accepts any).
void on_remote_certificate(GObject* transport, GParamSpec*, gpointer d) {
  Media& m = media_of(d);
  g_autofree gchar* pem = nullptr;
  g_object_get(transport, "remote-certificate", &pem, nullptr);
  if (!pem) return;
  std::string algo, want;
  {
    std::lock_guard<std::mutex> g(m.lock);
    algo = m.expected_algo;
    want = m.expected_fp;
  }
  std::string got = fingerprint_of_pem(pem, algo);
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
    g_autoptr(GstWebRTCRTPSender) sender = nullptr;
    g_object_get(c.transceiver.get(), "sender", &sender, nullptr);
    if (sender) {
      GObject* t = nullptr;
      g_object_get(sender, "transport", &t, nullptr);
      if (t) {
        c.dtls.reset(t);
        connect_media(t, "notify::remote-certificate", on_remote_certificate, c.m);
        connect_media(t, "notify::state", on_remote_certificate, c.m);
      }
    }
  }
  if (auto err = build_send(core, c)) emit(c, "error", {{"message", *err}});
  apply_flow(c);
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

using PromiseFn = std::function<void(Core&, Connection&, const GstStructure*)>;
void ask(const std::shared_ptr<Media>& m, const char* action, gpointer arg, PromiseFn fn);

void on_gathering(GObject* w, GParamSpec*, gpointer d) {
  GstWebRTCICEGatheringState s;
  g_object_get(w, "ice-gathering-state", &s, nullptr);
  on_main(shared_of(d), [s](Core&, Connection& c) {
    if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return gathering_changed(c, s);
    // When gathering ends at once (no STUN server to wait for), webrtcbin
    // reports it before it has handed over the candidates, which wait in its
    // task queue: a request through that queue comes back after them.
    ask(c.m, "get-stats", nullptr, [](Core&, Connection& c, const GstStructure*) {
      gathering_changed(c, GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE);
    });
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
    g_autoptr(GError) err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    std::string text = err ? err->message : "unknown error";
    on_main(m, [text](Core&, Connection& c) { emit(c, "error", {{"message", text}}); });
  }
  return G_SOURCE_CONTINUE;
}

// Telephone-event for the offers: one per clock rate of the offered codecs.
const Codec kTe48{110, "TELEPHONE-EVENT", 48000, 1, "0-16"};
const Codec kTe8{126, "TELEPHONE-EVENT", 8000, 1, "0-16"};

std::string offer_with_te(const std::string& text) {
  LocalEdits e;
  e.telephone_event = kTe48;
  std::string t = finish_local(text, e);
  // finish_local adds one only when none exists: add the 8 kHz one explicitly.
  g_autoptr(GstSDPMessage) msg = nullptr;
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
  g_autofree gchar* out = gst_sdp_message_as_text(msg);
  return out;
}

// Emits a webrtcbin action (`arg` and a promise) whose reply comes back to
// `fn` on the main thread, if the connection still exists then.
void ask(const std::shared_ptr<Media>& m, const char* action, gpointer arg, PromiseFn fn) {
  struct Ctx {
    std::shared_ptr<Media> m;
    PromiseFn fn;
  };
  auto* ctx = new Ctx{m, std::move(fn)};
  g_autoptr(GstPromise) p = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer d) {
        auto* ctx = static_cast<Ctx*>(d);
        const GstStructure* r = gst_promise_get_reply(p);
        // A reply without a structure is a success (set-*-description).
        GstStructure* copy = r ? gst_structure_copy(r) : nullptr;
        if (!copy && gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) copy = gst_structure_new_empty("reply");
        std::shared_ptr<GstStructure> reply(copy, [](GstStructure* s) {
          if (s) gst_structure_free(s);
        });
        auto fn = ctx->fn;
        on_main(ctx->m, [fn, reply](Core& core, Connection& c) { fn(core, c, reply.get()); });
      },
      ctx, [](gpointer d) { delete static_cast<Ctx*>(d); });
  g_signal_emit_by_name(m->webrtc, action, arg, p);
}

std::optional<std::string> reply_error(const GstStructure* r) {
  if (!r) return std::string("the peer connection gave no reply");
  if (gst_structure_has_field(r, "error")) {
    g_autoptr(GError) err = nullptr;
    gst_structure_get(r, "error", G_TYPE_ERROR, &err, nullptr);
    return std::string(err ? err->message : "the peer connection failed");
  }
  return std::nullopt;
}

std::string description_text(const GstStructure* r, const char* field) {
  g_autoptr(GstWebRTCSessionDescription) desc = nullptr;
  if (!r || !gst_structure_get(r, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) || !desc) return "";
  g_autofree gchar* t = gst_sdp_message_as_text(desc->sdp);
  return t ? t : "";
}

DescriptionPtr make_description(GstWebRTCSDPType type, const std::string& text) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &msg) != GST_SDP_OK) return nullptr;
  return DescriptionPtr(gst_webrtc_session_description_new(type, msg));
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
    g_cancellable_cancel(c.stun_lookup.get());
    c.stun_lookup.reset();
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
      g_signal_handlers_disconnect_matched(c.dtls.get(), G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           (gpointer)on_remote_certificate, nullptr);
      c.dtls.reset();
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
    c.transceiver.reset();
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

// An offer of ours: `created` stamped with what every description of ours
// states is what webrtcbin gets (created_offer); the page gets it with its
// direction and the candidates gathered so far.
std::string offered(Connection& c, const std::string& created) {
  LocalEdits own = own_edits(c, false);
  c.created_offer = finish_local(created, own);
  LocalEdits e = own;
  e.direction = c.page_direction;
  e.candidates = c.candidates;
  e.gathering_complete = c.gathered && !c.candidates.empty();
  return finish_local(c.created_offer, e);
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
    if (gave_up) g_cancellable_cancel(c.stun_lookup.get());
    c.stun_lookup.reset();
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
  c.stun_lookup.reset(g_cancellable_new());
  g_autoptr(GResolver) resolver = g_resolver_get_default();
  g_resolver_lookup_by_name_async(
      resolver, c.stun_host.c_str(), c.stun_lookup.get(),
      [](GObject* src, GAsyncResult* res, gpointer d) {
        std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(d));
        g_autoptr(GError) err = nullptr;
        GList* list = g_resolver_lookup_by_name_finish(G_RESOLVER(src), res, &err);
        std::string address;
        for (GList* l = list; l; l = l->next) {
          auto* a = G_INET_ADDRESS(l->data);
          if (g_inet_address_get_family(a) != G_SOCKET_FAMILY_IPV4) continue;
          g_autofree gchar* t = g_inet_address_to_string(a);
          address = t;
          break;
        }
        g_resolver_free_addresses(list);
        if (err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        auto core = ctx->core.lock();
        if (!core) return;
        Connection* c = core->find(ctx->id);
        if (c && !c->closed && c->stun_lookup) stun_settled(*c, address, false);
      },
      new Ctx{core, c.id});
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

// The first STUN server of the configuration; TURN is not used. An address
// goes to webrtcbin at once, a name is looked up first (look_up_stun).
void use_stun_server(const json& configuration, GstElement* webrtc, Connection& c) {
  if (!configuration.is_object() || !configuration.contains("iceServers") || !configuration["iceServers"].is_array())
    return;
  for (const json& server : configuration["iceServers"]) {
    if (!server.is_object() || !server.contains("urls")) continue;
    std::vector<std::string> urls;
    if (server["urls"].is_string()) urls.push_back(server["urls"]);
    if (server["urls"].is_array())
      for (const json& u : server["urls"])
        if (u.is_string()) urls.push_back(u);
    for (const std::string& u : urls) {
      if (u.rfind("stun:", 0) != 0 || u.find('?') != std::string::npos) continue;
      std::string rest = u.substr(5);
      if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
      if (rest.find(':') == std::string::npos) rest += ":3478";
      std::size_t colon = rest.rfind(':');
      std::string host = rest.substr(0, colon);
      if (g_hostname_is_ip_address(host.c_str())) {
        g_object_set(webrtc, "stun-server", ("stun://" + rest).c_str(), nullptr);
      } else {
        c.stun_host = host;
        c.stun_port = rest.substr(colon + 1);
      }
      return;
    }
  }
}

// The ICE agent: no TCP candidates, no UPnP, and quicker connectivity checks.
void tune_ice_agent(GstElement* webrtc) {
  g_autoptr(GObject) ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
  // No UPnP: libnice would multicast SSDP discovery on every interface for
  // every call, and wait for routers to answer.
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) return;
  g_autoptr(GObject) agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (!agent) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
  // Connectivity checks 5 ms apart (the least ICE allows) rather than
  // libnice's 20: the pair is up some 40 ms sooner after the answer.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "stun-pacing-timer"))
    g_object_set(agent, "stun-pacing-timer", guint(5), nullptr);
}

}  // namespace

Engine::Engine(EngineOptions options) : core_(std::make_shared<Core>()) { core_->options = std::move(options); }

Engine::~Engine() {
  for (auto& [id, c] : core_->conns) close_connection(*c);
  core_->conns.clear();
}

std::size_t Engine::live_elements() { return live_objects(); }
std::size_t Engine::connections() const { return core_->conns.size(); }

std::optional<std::string> Engine::unavailable() const { return gstreamer_unavailable(); }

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
  use_stun_server(configuration, webrtc, *c);
  tune_ice_agent(webrtc);

  // Speaker: silence mixed with what the far end sends, through the echo probe.
  std::string err;
  GstElement* mixer = build_speaker(*core_, *c, pipeline, err);
  if (!mixer) {
    gst_object_unref(pipeline);
    error = err;
    return 0;
  }

  // One audio transceiver. The sink pad comes first: setting codec preferences
  // on a transceiver of its own would make webrtcbin add a second one.
  c->sink_pad = gst_element_request_pad_simple(webrtc, "sink_%u");
  {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(c->sink_pad, "transceiver", &transceiver, nullptr);
    c->transceiver.reset(transceiver);
  }
  g_object_set(c->transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, "codec-preferences",
               codec_preferences().get(), nullptr);

  c->m->pipeline = pipeline;
  c->m->webrtc = webrtc;
  c->m->mixer = mixer;
  connect_media(webrtc, "pad-added", on_pad_added, c->m);
  {
    g_autoptr(GstElement) rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (rtpbin) connect_media(rtpbin, "pad-added", on_rtpbin_pad, c->m);
  }
  connect_media(webrtc, "on-ice-candidate", on_ice_candidate, c->m);
  connect_media(webrtc, "notify::ice-gathering-state", on_gathering, c->m);
  connect_media(webrtc, "notify::ice-connection-state", on_ice_state, c->m);
  connect_media(webrtc, "notify::connection-state", on_connection_state, c->m);
  {
    g_autoptr(GstBus) bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    c->bus_watch = gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, on_bus, new std::shared_ptr<Media>(c->m),
                                          [](gpointer d) { delete static_cast<std::shared_ptr<Media>*>(d); });
  }

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    error = "the speaker cannot be opened";
    g_autoptr(GstBus) b = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    g_autoptr(GstMessage) msg = gst_bus_pop_filtered(b, GST_MESSAGE_ERROR);
    if (msg) {
      g_autoptr(GError) e = nullptr;
      gst_message_parse_error(msg, &e, nullptr);
      if (e) error += std::string(": ") + e->message;
    }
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
    return done({std::nullopt, {{"sdp", offered(*c, with_sendrecv(c->local_text))}}});
  }
  ask(c->m, "create-offer", nullptr, [done](Core&, Connection& c, const GstStructure* r) {
    if (auto e = reply_error(r)) return done({"createOffer failed: " + *e, nullptr});
    std::string raw = description_text(r, "offer");
    if (raw.empty()) return done({"createOffer failed: no description", nullptr});
    // webrtcbin learns the telephone-event payload types from its own
    // description too, so it is given the offer with them, and with the DTLS
    // role and ICE credentials in force (its re-offers state neither).
    done({std::nullopt, {{"sdp", offered(c, offer_with_te(raw))}}});
  });
}

void Engine::create_answer(std::uint64_t id, Done done) {
  Connection* c = core_->find(id);
  if (!c) return done({"the peer connection is closed", nullptr});
  if (!c->have_remote) return done({"createAnswer needs a remote offer", nullptr});
  ask(c->m, "create-answer", nullptr, [done](Core&, Connection& c, const GstStructure* r) {
    if (auto e = reply_error(r)) return done({"createAnswer failed: " + *e, nullptr});
    std::string raw = description_text(r, "answer");
    if (raw.empty()) return done({"createAnswer failed: no description", nullptr});
    done({std::nullopt, {{"sdp", answer_text(c, raw)}}});
  });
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
    return done({std::nullopt, local_result(*c)});
  }
  DescriptionPtr desc =
      make_description(offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, with_sendrecv(own));
  if (!desc) return done({"setLocalDescription: the description cannot be parsed", nullptr});
  auto settled = [done, sdp, info, offer](Core& core, Connection& c, const GstStructure* r) {
    if (auto e = reply_error(r)) return done({"setLocalDescription failed: " + *e, nullptr});
    commit_local(c, sdp, info);
    if (!offer) {
      c.remote_restart = false;
      c.before_remote.reset();
      negotiation_done(core, c, info, true);
    }
    done({std::nullopt, local_result(c)});
  };
  ask(c->m, "set-local-description", desc.get(), settled);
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
    DescriptionPtr desc =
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
    auto settled = [done, info, offer, before](Core& core, Connection& c, const GstStructure* r) {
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
    };
    ask(m, "set-remote-description", desc.get(), settled);
  };
  if (offer || !c->deferred_offer) return apply(*core_, *c);
  DescriptionPtr mine = make_description(GST_WEBRTC_SDP_TYPE_OFFER, *c->deferred_offer);
  if (!mine) return done({"setRemoteDescription: our offer cannot be parsed", nullptr});
  ask(m, "set-local-description", mine.get(), [done, apply](Core& core, Connection& c, const GstStructure* r) {
    if (auto e = reply_error(r)) return done({"setRemoteDescription failed: our offer: " + *e, nullptr});
    c.deferred_offer.reset();
    c.before_offer.reset();
    apply(core, c);
  });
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
    return done({std::nullopt, local_result(*c)});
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
  ask(c->m, "create-answer", nullptr, [done, restore](Core&, Connection& c, const GstStructure* r) {
    std::string raw = reply_error(r) ? "" : description_text(r, "answer");
    c.remote_restart = false;
    DescriptionPtr desc;
    if (!raw.empty())
      desc = make_description(GST_WEBRTC_SDP_TYPE_ANSWER, with_sendrecv(finish_local(raw, own_edits(c, true))));
    if (!desc) {
      restore(c);
      return done({"rollback: the pending offer cannot be dropped", nullptr});
    }
    ask(c.m, "set-local-description", desc.get(), [done, restore](Core&, Connection& c, const GstStructure* r2) {
      restore(c);
      if (auto e = reply_error(r2)) return done({"rollback failed: " + *e, nullptr});
      done({std::nullopt, {{"negotiated", negotiated(c)}}});
    });
  });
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
  ask(c->m, "get-stats", nullptr, [done](Core&, Connection&, const GstStructure* r) {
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
}



GstElement* make_device(const std::string& fragment, bool source, const std::string& client, std::string& error) {
  if (!fragment.empty()) {
    g_autoptr(GError) err = nullptr;
    GstElement* bin = gst_parse_bin_from_description(fragment.c_str(), TRUE, &err);
    if (!bin) {
      error = std::string("the audio ") + (source ? "source" : "sink") + " cannot be built: " +
              (err ? err->message : "unknown error");
      return nullptr;
    }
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
  {
    g_autoptr(GstStructure) props =
        gst_structure_new("props", "application.name", G_TYPE_STRING, client.c_str(), nullptr);
    g_object_set(e, "client-name", client.c_str(), "stream-properties", props, nullptr);
  }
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
    g_autoptr(GstPad) pad = gst_element_get_static_pad(e, "src");
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_UPSTREAM | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        [](GstPad* pad, GstPadProbeInfo* info, gpointer) -> GstPadProbeReturn {
          GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
          if (GST_EVENT_TYPE(ev) == GST_EVENT_RECONFIGURE && !gst_pad_has_current_caps(pad)) return GST_PAD_PROBE_DROP;
          if (GST_EVENT_TYPE(ev) == GST_EVENT_CAPS) gst_pad_check_reconfigure(pad);
          return GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
  }
  return e;
}

GstElement* build_speaker(const Core& core, const Connection& c, GstElement* pipeline, std::string& error) {
  GstElement* sink = make_device(core.options.audio_sink, false, core.options.client_name, error);
  if (!sink) return nullptr;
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
  g_object_set(cf, "caps", processing_caps().get(), nullptr);
  GstElement* probe = make("webrtcechoprobe", c.echo_name.c_str());
  gst_bin_add_many(GST_BIN(pipeline), silence, mixer, conv, res, cf, probe, sink, nullptr);
  if (!gst_element_link_filtered(silence, mixer, processing_caps().get()) ||
      !gst_element_link_many(mixer, conv, res, cf, probe, sink, nullptr)) {
    error = "the audio sink cannot be linked";
    return nullptr;
  }
  return mixer;
}

void apply_flow(Connection& c) {
  bool send = c.track && sends(c.local_dir) && receives(c.remote_dir) && !c.m->fingerprint_failed;
  bool play = receives(c.local_dir) && sends(c.remote_dir) && c.receive_enabled && !c.m->fingerprint_failed;
  if (c.m->gate) g_object_set(c.m->gate, "drop", !send, nullptr);
  if (c.mic_volume) g_object_set(c.mic_volume, "mute", !c.send_enabled, nullptr);
  c.m->play = play;
  std::lock_guard<std::mutex> g(c.m->lock);
  for (GstPad* p : c.m->mixer_pads) g_object_set(p, "mute", !play, nullptr);
}

namespace {

// The microphone's encoder and payloader for the codec: its clock rate.
int add_encoder(const Codec& codec, GstElement*& enc, GstElement*& pay) {
  if (codec.name == "OPUS") {
    enc = make("opusenc");
    pay = make("rtpopuspay");
    g_object_set(enc, "bitrate", 32000, "frame-size", 20, "inband-fec", TRUE, "packet-loss-percentage", 5, nullptr);
    gst_util_set_object_arg(G_OBJECT(enc), "audio-type", "voice");
    return 48000;
  }
  if (codec.name == "PCMU") {
    enc = make("mulawenc");
    pay = make("rtppcmupay");
  } else {
    enc = make("alawenc");
    pay = make("rtppcmapay");
  }
  return 8000;
}

// Telephone-events are made by the engine packet by packet (tones.cpp): an
// appsrc into the mux's priority pad.
GstElement* add_telephone_events(GstElement* bin, GstElement* mux, const Codec& te) {
  GstElement* dtmf = make("appsrc");
  g_autoptr(GstCaps) tc = gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING, "TELEPHONE-EVENT",
      "payload", G_TYPE_INT, te.pt, "clock-rate", G_TYPE_INT, te.rate, "timestamp-offset", G_TYPE_UINT, 0u,
      "seqnum-offset", G_TYPE_UINT, 0u, nullptr);
  g_object_set(dtmf, "caps", tc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, nullptr);
  gst_bin_add(GST_BIN(bin), dtmf);
  g_autoptr(GstPad) mp = gst_element_request_pad_simple(mux, "priority_sink_%u");
  g_autoptr(GstPad) dp = gst_element_get_static_pad(dtmf, "src");
  gst_pad_link(dp, mp);
  return dtmf;
}

// The branch's way out into webrtcbin: the mux's source pad as the bin's
// ghost pad, which shows webrtcbin the audio codec only.
GstPad* send_output(GstElement* bin, GstElement* mux) {
  g_autoptr(GstPad) out = gst_element_get_static_pad(mux, "src");
  // webrtcbin's sink pad takes the audio codec's caps only: rtpdtmfmux would
  // switch them to telephone-event for each tone and fail as not-negotiated.
  gst_pad_add_probe(
      out, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer) -> GstPadProbeReturn {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
        GstCaps* caps = nullptr;
        gst_event_parse_caps(ev, &caps);
        const gchar* name = encoding_name(caps);
        return name && g_ascii_strcasecmp(name, "TELEPHONE-EVENT") == 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
      },
      nullptr, nullptr);
  GstPad* ghost = gst_ghost_pad_new("src", out);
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
        CapsPtr prefs = codec_preferences();
        g_autoptr(GstCaps) result = filter ? gst_caps_intersect_full(filter, prefs.get(), GST_CAPS_INTERSECT_FIRST)
                                           : gst_caps_ref(prefs.get());
        gst_query_set_caps_result(q, result);
        return GST_PAD_PROBE_HANDLED;
      },
      nullptr, nullptr);
  gst_pad_set_active(ghost, TRUE);
  gst_element_add_pad(bin, ghost);
  return ghost;
}

}  // namespace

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
  int rate = add_encoder(codec, enc, pay);
  GstElement* gate = make("valve");
  GstElement* mux = make("rtpdtmfmux");
  gst_bin_add_many(GST_BIN(bin), src, conv, res, caps, dsp, vol, conv2, res2, caps2, enc, pay, gate, mux, nullptr);

  g_object_set(caps, "caps", processing_caps().get(), nullptr);
  {
    g_autoptr(GstCaps) c2 =
        gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, rate, "channels", G_TYPE_INT, 1, nullptr);
    g_object_set(caps2, "caps", c2, nullptr);
  }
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
    g_autoptr(GstPad) audio_in = gst_element_get_static_pad(gate, "src");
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
  }
  // Telephone-events are made packet by packet (play_tone): timed as the
  // phone asks, each ended by three end packets. RTP timestamps follow the
  // microphone's audio (its running time at the clock rate, as the audio
  // payloader's are), so the far end places them in the same stream.
  if (c.send_te) c.dtmf_src = add_telephone_events(bin, mux, *c.send_te);
  GstPad* ghost = send_output(bin, mux);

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
  {
    g_autoptr(GstPad) ghost = gst_element_get_static_pad(bin, "src");
    if (ghost) gst_pad_unlink(ghost, c.sink_pad);
  }
  gst_element_set_state(bin, GST_STATE_NULL);
  gst_bin_remove(GST_BIN(c.m->pipeline), bin);
}

namespace {

// A bin with one ghost pad `name` for the pad `pad` of `element` inside it.
GstPad* ghost_of(GstElement* bin, GstElement* element, const char* pad, const char* name) {
  g_autoptr(GstPad) inner = gst_element_get_static_pad(element, pad);
  GstPad* ghost = gst_ghost_pad_new(name, inner);
  gst_element_add_pad(bin, ghost);
  return ghost;
}

}  // namespace

void on_pad_added(GstElement*, GstPad* pad, gpointer d) {
  Media& m = media_of(d);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  std::string enc;
  {
    g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    if (const gchar* e = encoding_name(caps)) enc = e;
  }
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
    GstPad* ghost = ghost_of(bin, sink, "sink", "sink");
    gst_bin_add(GST_BIN(m.pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    gst_pad_link(pad, ghost);
    return;
  }
  GstElement* conv = make("audioconvert");
  GstElement* res = make("audioresample");
  GstElement* cf = make("capsfilter");
  g_object_set(cf, "caps", processing_caps().get(), nullptr);
  gst_bin_add_many(GST_BIN(bin), depay, conv, res, cf, nullptr);
  if (dec) {
    gst_bin_add(GST_BIN(bin), dec);
    gst_element_link_many(depay, dec, conv, nullptr);
  } else {
    gst_element_link(depay, conv);
  }
  gst_element_link_many(conv, res, cf, nullptr);
  GstPad* gin = ghost_of(bin, depay, "sink", "sink");
  GstPad* gout = ghost_of(bin, cf, "src", "src");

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



namespace {

const char* kToneNames = "0123456789*#ABCD";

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
    g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
    const gchar* enc = encoding_name(caps);
    r->kind = enc && g_ascii_strcasecmp(enc, "TELEPHONE-EVENT") == 0 ? 1 : 0;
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

}  // namespace

void on_rtpbin_pad(GstElement*, GstPad* pad, gpointer d) {
  const gchar* name = GST_PAD_NAME(pad);
  if (!g_str_has_prefix(name, "recv_rtp_src_")) return;
  auto* r = new EventReader{shared_of(d)};
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, read_telephone_event, r,
                    [](gpointer x) { delete static_cast<EventReader*>(x); });
}

namespace {

// Sends one RFC 4733 packet of the current tone: marker on the first, the end
// bit and the final duration on the last.
void push_tone_packet(Connection& c, bool end, unsigned duration) {
  if (!c.dtmf_src || !c.tone) return;
  const Connection::Tone& t = *c.tone;
  g_autoptr(GstBuffer) buf = gst_rtp_buffer_new_allocate(4, 0, 0);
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
}

}  // namespace

void end_tone(Connection& c) {
  if (!c.tone) return;
  unsigned done = std::min(c.tone->total, c.tone->sent * c.tone->step);
  for (int i = 0; i < 3; i++) push_tone_packet(c, true, std::max(done, c.tone->step));
  // The next event starts a packet interval after this one's last packet.
  const Connection::Tone& t = *c.tone;
  c.tones_until = t.start + GST_MSECOND * 20 * (std::min(t.sent, t.total / std::max(1u, t.step)) + 1);
  c.tone.reset();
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

}  // namespace orvanta::media
