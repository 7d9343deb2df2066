// The native media engine behind the page's peer connections: one GStreamer
// pipeline with one webrtcbin per connection, the microphone through echo
// cancellation, noise suppression and gain control, and the far end played to
// the speaker.
//
// Every method is called on the main thread (the default GMainContext) and
// every callback and event is delivered there; GStreamer's own threads never
// touch a connection directly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace orvanta::media {

using json = nlohmann::json;

struct EngineOptions {
  // GStreamer launch fragments for the microphone and the speaker; empty means
  // the desktop's default devices (PulseAudio, or PipeWire through its Pulse
  // server), which the streams follow when the default changes.
  std::string audio_source;
  std::string audio_sink;
  std::string client_name = "Orvanta";
  // How long the jitter buffer holds packets (milliseconds). Two packet
  // intervals: one interval (20) gave 40-60 ms sooner first sound on
  // loopback, but a packet a little late on Wi-Fi would then be lost; the
  // speaker's 200 ms queue does nothing for packets the network delays.
  unsigned latency_ms = 40;
};

// Completes an operation: an error sentence, or the result.
using Outcome = Result<json>;
using Done = std::function<void(Outcome)>;
// A connection's events: a type and its details.
using EventSink = std::function<void(const std::string& type, const json& detail)>;

struct Connection;
struct Core;

class Engine {
 public:
  explicit Engine(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Checks that GStreamer and every element the engine uses are present;
  // failing, with the sentence that explains what is missing.
  Result<> available() const;

  // Starts readying, in the background, what the first call needs (plugins,
  // the DTLS certificate), so that it does not wait for them.
  void prepare();

  // A new connection owned by `owner` (a page), by its id (never 0);
  // `configuration` is the page's RTCConfiguration (only iceServers is read).
  Result<std::uint64_t> create(std::uint64_t owner, const json& configuration, EventSink events);
  bool owns(std::uint64_t owner, std::uint64_t id) const;

  // The page's transceiver direction, and whether its sender has a track.
  void set_direction(std::uint64_t id, const std::string& direction);
  void set_track(std::uint64_t id, bool attached);
  // track.enabled of the sender's and the receiver's track.
  void set_send_enabled(std::uint64_t id, bool enabled);
  void set_receive_enabled(std::uint64_t id, bool enabled);

  void create_offer(std::uint64_t id, Done done);
  void create_answer(std::uint64_t id, Done done);
  // Results carry the description the page now reads as localDescription
  // ("sdp") and what the negotiation settled ("negotiated").
  void set_local(std::uint64_t id, const std::string& type, const std::string& sdp, Done done);
  void set_remote(std::uint64_t id, const std::string& type, const std::string& sdp, Done done);
  // Drops the pending offer (ours or the far end's): the connection is back
  // to what the last completed exchange agreed.
  void rollback(std::uint64_t id, Done done);
  void add_candidate(std::uint64_t id, const json& candidate, Done done);
  // Plays one telephone-event tone ("0"-"9", "*", "#", "A"-"D") for `duration_ms`.
  void play_tone(std::uint64_t id, const std::string& tone, unsigned duration_ms, Done done);

  // The connection's statistics as standard stats objects (id, type and the
  // counters in their usual camel-case names), from webrtcbin's own.
  void get_stats(std::uint64_t id, Done done);

  // Stops everything of the connection and releases the microphone.
  void close(std::uint64_t id);
  void release_owner(std::uint64_t owner);

  // Opens the capture device briefly. The error is "NotFoundError: ...",
  // "NotAllowedError: ..." or "NotReadableError: ...".
  void check_capture(Done done);

  std::size_t connections() const;
  // GStreamer objects of the engine still alive (elements and pads of closed
  // connections included until they are finalized).
  static std::size_t live_elements();

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace orvanta::media
