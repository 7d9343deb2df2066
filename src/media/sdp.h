// Session descriptions between the page, webrtcbin and the far end.
//
// webrtcbin (GStreamer 1.22) is always given send-and-receive media lines: it
// cannot renegotiate a direction, so the engine keeps the directions itself and
// enforces them on its own elements. What the page and the far end see is
// webrtcbin's text with the directions, telephone-event, candidates and default
// address put back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"

namespace orvanta::media {

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };

const char* direction_name(Direction d);
std::optional<Direction> parse_direction(const std::string& name);
bool sends(Direction d);
bool receives(Direction d);
// The direction seen from the other side (sendonly <-> recvonly).
Direction reversed(Direction d);
Direction intersect(Direction a, Direction b);

struct Codec {
  int pt = -1;
  std::string name;  // upper case: OPUS, PCMU, PCMA, TELEPHONE-EVENT
  int rate = 0;
  int channels = 1;
  std::string fmtp;  // the parameters after "a=fmtp:PT "
};

// What the engine needs to know of the first audio media line of a description.
struct MediaInfo {
  Direction direction = Direction::SendRecv;
  std::string mid;
  std::vector<Codec> codecs;  // in the order of the m-line's formats
  std::string fingerprint_algo;  // lower case, e.g. "sha-256"
  std::string fingerprint;      // upper-case hex with colons
  bool rtcp_mux = false;
  std::string setup;  // active, passive or actpass
  std::string ice_ufrag, ice_pwd;
  int port = 0;  // 0: the line is rejected
};

struct Prepared {
  std::string text;  // what webrtcbin gets
  MediaInfo audio;
};

// Checks a description from the page and prepares it for webrtcbin; failing,
// with a sentence, when the text is no usable session description.
Result<Prepared> prepare_for_webrtcbin(const std::string& text, bool is_offer);

// Reads the first audio media line of a description (no changes).
Result<MediaInfo> read_audio(const std::string& text);

struct Candidate {
  unsigned mline = 0;
  std::string line;  // "candidate:..." without "a="
};

// Parses the address, port, transport, component and type of a candidate line.
struct CandidateFields {
  std::string transport;  // lower case
  int component = 0;
  std::string address;
  int port = 0;
  std::string type;
};
std::optional<CandidateFields> parse_candidate(const std::string& line);
// False for candidates that are never offered: TCP, link-local and loopback.
bool usable_candidate(const std::string& line);

struct LocalEdits {
  std::optional<Direction> direction;   // for every audio line
  std::optional<Codec> telephone_event;  // added when missing
  std::optional<std::string> setup;     // the DTLS role (a=setup) to state
  std::vector<Candidate> candidates;    // replace the lines' candidates
  bool gathering_complete = false;
  // The origin (o=) to state: our own session id and the description's version.
  std::optional<std::string> session_id;
  unsigned long long session_version = 0;
  // Our ICE credentials, for every media line.
  std::string ice_ufrag, ice_pwd;
};

// Rewrites a local description as the page and the far end should see it.
std::string finish_local(const std::string& text, const LocalEdits& edits);

// An answer's audio line that webrtcbin rejected (port 0, the offer's own
// attributes) accepted again with `codecs` (an audio codec and, when offered,
// telephone-event): its formats, rtpmap and fmtp lines, port 9, and the
// fingerprint and mid given.
std::string accept_audio(const std::string& text, const std::vector<Codec>& codecs, const std::string& fingerprint);

// Forces every media line of a description to send and receive (what
// webrtcbin is given for a local description of its own).
std::string with_sendrecv(const std::string& text);

// The telephone-event the offer has for the given clock rate (or any, when
// none matches).
std::optional<Codec> telephone_event_for(const MediaInfo& offer, int rate);

}  // namespace orvanta::media
