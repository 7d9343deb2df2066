// The connection state and the Engine API: descriptions, ICE and the STUN
// look-up, rollback, statistics, the DTLS certificate check, and closing.
#include "media/engine.h"

#include <gst/sdp/sdp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <utility>

#include "lib/errors.h"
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
// Checked when the handshake completes (webrtcbin itself accepts any); once
// it is done and the certificate matches, the microphone's audio may flow.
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
  if (!want.empty() && got == want) {
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(transport, "state", &state, nullptr);
    if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED && !m.secured.exchange(true))
      on_main(shared_of(d), [](Core&, Connection& c) { apply_flow(c); });
    return;
  }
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
        // The handshake may have ended before the handlers were there.
        on_remote_certificate(t, nullptr, &c.m);
      }
    }
  }
  if (auto sent = build_send(core, c); !sent) emit(c, "error", {{"message", *sent.error}});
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

// webrtcbin's reply to an action: failing with its error's message.
Result<> reply_result(const GstStructure* r) {
  if (!r) return fail("the peer connection gave no reply");
  if (gst_structure_has_field(r, "error")) {
    g_autoptr(GError) err = nullptr;
    gst_structure_get(r, "error", G_TYPE_ERROR, &err, nullptr);
    return fail(err ? err->message : "the peer connection failed");
  }
  return {};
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
  if (Result<MediaInfo> mine = read_audio(raw);
      mine && mine.value.port == 0 && c.remote_info.port != 0 && !c.local_info.fingerprint.empty()) {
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
  if (Result<MediaInfo> mine = read_audio(raw)) {
    for (const Codec& k : mine.value.codecs)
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

Result<> Engine::available() const { return gstreamer_available(); }

void Engine::prepare() { prepare_in_background(); }

Result<std::uint64_t> Engine::create(std::uint64_t owner, const json& configuration, EventSink events) {
  if (auto ready = available(); !ready) return fail("calls are unavailable: " + *ready.error);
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
  Result<GstElement*> mixer = build_speaker(*core_, *c, pipeline);
  if (!mixer) {
    gst_object_unref(pipeline);
    return fail(mixer);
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
  c->m->mixer = mixer.value;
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
    std::string error = "the speaker cannot be opened";
    g_autoptr(GstBus) b = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    g_autoptr(GstMessage) msg = gst_bus_pop_filtered(b, GST_MESSAGE_ERROR);
    if (msg) {
      g_autoptr(GError) e = nullptr;
      gst_message_parse_error(msg, &e, nullptr);
      if (e) error += std::string(": ") + e->message;
    }
    close_connection(*c);
    return fail(error);
  }
  std::uint64_t id = c->id;
  if (!c->stun_host.empty()) look_up_stun(core_, *c);
  core_->conns[id] = std::move(c);
  return succeed(id);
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
  if (auto sent = build_send(*core_, *c); !sent) emit(*c, "error", {{"message", *sent.error}});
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
  if (!c) return done({errors::kConnectionClosed, nullptr});
  if (c->negotiated_once && !c->local_text.empty()) {
    // A re-offer is the session as last agreed, offered again: webrtcbin's
    // own re-offers state a DTLS role of their own and fail outright once
    // the codec has changed.
    return done({std::nullopt, {{"sdp", offered(*c, with_sendrecv(c->local_text))}}});
  }
  ask(c->m, "create-offer", nullptr, [done](Core&, Connection& c, const GstStructure* r) {
    if (auto ok = reply_result(r); !ok) return done(fail("createOffer failed: " + *ok.error));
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
  if (!c) return done({errors::kConnectionClosed, nullptr});
  if (!c->have_remote) return done({"createAnswer needs a remote offer", nullptr});
  ask(c->m, "create-answer", nullptr, [done](Core&, Connection& c, const GstStructure* r) {
    if (auto ok = reply_result(r); !ok) return done(fail("createAnswer failed: " + *ok.error));
    std::string raw = description_text(r, "answer");
    if (raw.empty()) return done({"createAnswer failed: no description", nullptr});
    done({std::nullopt, {{"sdp", answer_text(c, raw)}}});
  });
}

void Engine::set_local(std::uint64_t id, const std::string& type, const std::string& sdp, Done done) {
  Connection* c = core_->find(id);
  if (!c) return done({errors::kConnectionClosed, nullptr});
  if (c->stun_lookup) {
    // Gathering starts with the local description: after the look-up.
    c->after_stun.push_back([this, id, type, sdp, done](bool closed) {
      if (closed) return done({errors::kConnectionClosed, nullptr});
      set_local(id, type, sdp, done);
    });
    return;
  }
  bool offer = type == "offer";
  if (!offer && type != "answer") return done({"setLocalDescription: unsupported type " + type, nullptr});
  Result<MediaInfo> read = read_audio(sdp);
  if (!read) return done(fail("setLocalDescription: " + *read.error));
  const MediaInfo& info = read.value;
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
    if (auto ok = reply_result(r); !ok) return done(fail("setLocalDescription failed: " + *ok.error));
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
  if (!c) return done({errors::kConnectionClosed, nullptr});
  bool offer = type == "offer";
  if (!offer && type != "answer") return done({"setRemoteDescription: unsupported type " + type, nullptr});
  Result<Prepared> prep = prepare_for_webrtcbin(sdp, offer);
  if (!prep) return done(fail("setRemoteDescription: " + *prep.error));
  std::shared_ptr<Media> m = c->m;
  std::string text = prep.value.text;
  MediaInfo info = prep.value.audio;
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
      if (auto ok = reply_result(r); !ok) {
        std::lock_guard<std::mutex> g(c.m->lock);
        c.m->expected_algo = before.algo;
        c.m->expected_fp = before.fp;
        return done(fail("setRemoteDescription failed: " + *ok.error));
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
    if (auto ok = reply_result(r); !ok) return done(fail("setRemoteDescription failed: our offer: " + *ok.error));
    c.deferred_offer.reset();
    c.before_offer.reset();
    apply(core, c);
  });
}

void Engine::rollback(std::uint64_t id, Done done) {
  Connection* c = core_->find(id);
  if (!c) return done({errors::kConnectionClosed, nullptr});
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
    std::string raw = reply_result(r) ? description_text(r, "answer") : "";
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
      if (auto ok = reply_result(r2); !ok) return done(fail("rollback failed: " + *ok.error));
      done({std::nullopt, {{"negotiated", negotiated(c)}}});
    });
  });
}

void Engine::add_candidate(std::uint64_t id, const json& candidate, Done done) {
  Connection* c = core_->find(id);
  if (!c) return done({errors::kConnectionClosed, nullptr});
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
  if (!c) return done({errors::kConnectionClosed, nullptr});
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

}  // namespace orvanta::media
