// The engine's state of one peer connection, shared by its parts: the
// connection state behind the Engine API, the send and receive branches, and
// telephone-events.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/engine.h"
#include "media/gstreamer.h"
#include "media/sdp.h"

namespace orvanta::media {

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
  // The DTLS handshake is done and the peer's certificate checked. Until then
  // webrtcbin holds back every RTP packet; microphone audio let in before
  // would queue behind it and leave as one burst of old audio, which the far
  // end's jitter buffer takes as its timing and then corrects by dropping
  // about as much audio again. So the microphone is let in only from here.
  std::atomic<bool> secured{false};
  // The microphone's last RTP packet into the telephone-event mux: its
  // running time, where it ends and its RTP timestamp; none before audio flows.
  // Telephone-events take their timestamps from it, so that they sit in the
  // audio's own RTP timeline (which stops while the audio is held back).
  // `passed` is when it went by and `flowing_since` when the packets began to
  // come without a break of kAudioFlowingUs (monotonic time, microseconds).
  struct AudioMark {
    GstClockTime pts = GST_CLOCK_TIME_NONE, end = GST_CLOCK_TIME_NONE;
    guint32 rtp = 0;
    gint64 passed = 0, flowing_since = 0;
  };
  static constexpr gint64 kAudioFlowingUs = 60 * 1000;  // a few packet intervals
  std::mutex audio_lock;
  AudioMark audio;  // under audio_lock
};

struct Connection {
  std::uint64_t id = 0;
  std::uint64_t owner = 0;
  EventSink events;
  std::shared_ptr<Media> m;
  GstPad* sink_pad = nullptr;
  GstPtr<GstWebRTCRTPTransceiver> transceiver;
  GstElement* send_bin = nullptr;
  GstElement* mic_volume = nullptr;
  GstElement* dtmf_src = nullptr;  // appsrc of telephone-event packets
  GPtr<GObject> dtls;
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
  GPtr<GCancellable> stun_lookup;                            // while the look-up runs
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
  // Tones asked for before the microphone's first audio reached webrtcbin
  // (whose sink pad holds any buffer that comes before the audio's format, and
  // a tone held there would stop the audio behind it), or while its audio lags
  // the clock (see send_path_ready). These wait, in order.
  struct ToneRequest {
    int number = 0;
    unsigned duration_ms = 0;
  };
  std::deque<ToneRequest> tones_waiting;
  guint tone_timer = 0;  // sends the waiting tones once the audio flows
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

// Runs `fn` on the main thread with the connection, if it still exists.
inline void on_main(const std::shared_ptr<Media>& m, std::function<void(Core&, Connection&)> fn) {
  std::weak_ptr<Core> weak = m->core;
  std::uint64_t id = m->id;
  post_main([weak, id, fn = std::move(fn)]() {
    auto core = weak.lock();
    if (!core) return;
    Connection* c = core->find(id);
    if (c && !c->closed) fn(*core, *c);
  });
}

// Connects a GStreamer signal whose handler reaches the connection's Media
// (its user data, held until the handler is disconnected).
template <typename Fn>
void connect_media(gpointer instance, const char* signal, Fn handler, const std::shared_ptr<Media>& m) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new std::shared_ptr<Media>(m),
                        [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<Media>*>(d); },
                        GConnectFlags(0));
}

inline Media& media_of(gpointer d) { return **static_cast<std::shared_ptr<Media>*>(d); }
inline std::shared_ptr<Media> shared_of(gpointer d) { return *static_cast<std::shared_ptr<Media>*>(d); }

inline void emit(Connection& c, const std::string& type, json detail) {
  if (c.events) c.events(type, detail);
}

// --- Send and receive branches ---

// The source (microphone) or sink (speaker) of a connection: the configured
// launch fragment or the desktop's default device.
Result<GstElement*> make_device(const std::string& fragment, bool source, const std::string& client);
// Adds the speaker to a new connection's pipeline: silence mixed with what the
// far end sends, through the echo probe. Gives the mixer.
Result<GstElement*> build_speaker(const Core& core, const Connection& c, GstElement* pipeline);
// Applies who may send and who may play, from the directions both sides agreed.
void apply_flow(Connection& c);
// Builds microphone -> processing -> encoder -> payloader -> gate -> mux into
// webrtcbin, once the codec is known.
Result<> build_send(Core& core, Connection& c);
// Takes the microphone branch out of the pipeline (before a codec change).
void drop_send(Connection& c);
// webrtcbin's "pad-added": a stream from the far end, played to the speaker.
void on_pad_added(GstElement*, GstPad* pad, gpointer d);

// --- Telephone-events ---

// rtpbin's "pad-added": reads the far end's telephone-events.
void on_rtpbin_pad(GstElement*, GstPad* pad, gpointer d);

}  // namespace orvanta::media
