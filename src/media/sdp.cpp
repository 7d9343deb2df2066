/*
 * Parses session descriptions with GStreamer's SDP library, reads the first audio line into a
 * MediaInfo, and rewrites descriptions both for webrtcbin and for the page. Each public rewriter
 * parses the text with parse, edits the GstSDPMessage in place and prints it again with to_text.
 * with_sendrecv, finish_local and accept_audio return the text untouched when it does not parse,
 * while read_audio and prepare_for_webrtcbin fail with parse's sentence. Directions convert to and
 * from text by their index in kDirections, and candidate lines are read by parse_candidate for
 * both usable_candidate and the default address chosen in finish_local.
 */
#include "media/sdp.h"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>

namespace orvanta::media {

namespace {

// Owning the parsed message makes each early return in the callers free it.
struct MessageDeleter {
  void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
using Message = std::unique_ptr<GstSDPMessage, MessageDeleter>;

// Each char goes through unsigned char first, so bytes above 127 never reach toupper as negative
// values; lower below does the same.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The index of each name is the value of its Direction: SendRecv 0, SendOnly 1, RecvOnly 2,
// Inactive 3; changing this order changes every conversion in both directions.
const char* kDirections[] = {"sendrecv", "sendonly", "recvonly", "inactive"};

// Parses SDP text; failing when it is not a session description with media.
Result<Message> parse(const std::string& text) {
  // The cheap checks come first; rfind at position 0 matches only a description that starts with
  // v=0.
  if (text.empty()) return fail("the session description is empty");
  if (text.rfind("v=0", 0) != 0) return fail("the session description does not start with v=0");
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  // The message is owned before parsing so that a parse failure still frees it.
  Message m(msg);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   msg) != GST_SDP_OK)
    return fail("the session description cannot be parsed");
  if (gst_sdp_message_medias_len(msg) == 0) return fail("the session description has no media");
  // Every media line needs a media type and a protocol, since is_audio and prepare_for_webrtcbin
  // build std::string from them and a null pointer there is undefined.
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); i++) {
    const GstSDPMedia* media = gst_sdp_message_get_media(msg, i);
    if (!gst_sdp_media_get_media(media) || !gst_sdp_media_get_proto(media))
      return fail("a media line of the session description is malformed");
  }
  return succeed(std::move(m));
}

std::string to_text(const GstSDPMessage* msg) {
  gchar* t = gst_sdp_message_as_text(msg);
  // A null result becomes an empty string; the returned buffer is freed in both cases.
  std::string s = t ? t : "";
  g_free(t);
  return s;
}

const char* media_attr(const GstSDPMedia* m, const char* key) { return gst_sdp_media_get_attribute_val(m, key); }
const char* session_attr(const GstSDPMessage* m, const char* key) { return gst_sdp_message_get_attribute_val(m, key); }

void remove_media_attrs(GstSDPMedia* m, const char* key) {
  // Walking from the last index down means removing attribute i never shifts an index still to be
  // visited.
  for (guint i = gst_sdp_media_attributes_len(m); i-- > 0;) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, i);
    if (a->key && std::string(a->key) == key) gst_sdp_media_remove_attribute(m, i);
  }
}

void remove_session_attrs(GstSDPMessage* m, const char* key) {
  for (guint i = gst_sdp_message_attributes_len(m); i-- > 0;) {
    const GstSDPAttribute* a = gst_sdp_message_get_attribute(m, i);
    if (a->key && std::string(a->key) == key) gst_sdp_message_remove_attribute(m, i);
  }
}

// The first name found in kDirections order wins, so a line carrying both sendonly and recvonly
// reads as sendonly.
std::optional<Direction> own_direction(const GstSDPMedia* m) {
  for (int d = 0; d < 4; d++)
    if (gst_sdp_media_get_attribute_val(m, kDirections[d])) return static_cast<Direction>(d);
  return std::nullopt;
}

std::optional<Direction> session_direction(const GstSDPMessage* msg) {
  for (int d = 0; d < 4; d++)
    if (gst_sdp_message_get_attribute_val(msg, kDirections[d])) return static_cast<Direction>(d);
  return std::nullopt;
}

void set_direction(GstSDPMedia* m, Direction d) {
  // Every direction attribute, duplicates included, is removed before one is added, so the line
  // ends with exactly one.
  for (const char* k : kDirections) remove_media_attrs(m, k);
  gst_sdp_media_add_attribute(m, direction_name(d), "");
}

bool is_audio(const GstSDPMedia* m) { return std::string(gst_sdp_media_get_media(m)) == "audio"; }

// One Codec per format that starts with a number (non-numeric formats are skipped); its rtpmap and
// fmtp are found by the "PT " prefix, e.g. "111 opus/48000/2" gives pt 111, name OPUS, rate 48000
// and channels 2.
std::vector<Codec> codecs_of(const GstSDPMedia* m) {
  std::vector<Codec> out;
  for (guint i = 0; i < gst_sdp_media_formats_len(m); i++) {
    Codec c;
    const char* f = gst_sdp_media_get_format(m, i);
    if (!f) continue;
    try {
      c.pt = std::stoi(f);
    } catch (...) {
      continue;
    }
    // Static payload types need no rtpmap.
    if (c.pt == 0) c.name = "PCMU", c.rate = 8000;
    if (c.pt == 8) c.name = "PCMA", c.rate = 8000;
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); a++) {
      const GstSDPAttribute* at = gst_sdp_media_get_attribute(m, a);
      if (!at->key || !at->value) continue;
      std::string key = at->key, val = at->value;
      // The trailing space keeps payload 1 from matching an attribute for 111.
      std::string prefix = std::to_string(c.pt) + " ";
      if (val.rfind(prefix, 0) != 0) continue;
      std::string rest = val.substr(prefix.size());
      if (key == "rtpmap") {
        std::istringstream is(rest);
        std::string name, rate, chans;
        std::getline(is, name, '/');
        std::getline(is, rate, '/');
        // Channels take everything after the second slash; with no second slash they stay at 1.
        std::getline(is, chans);
        c.name = upper(name);
        try {
          c.rate = std::stoi(rate);
          if (!chans.empty()) c.channels = std::stoi(chans);
        } catch (...) {
          // A rate or channel count that is not a number zeroes the rate, even when the rate
          // itself parsed.
          c.rate = 0;
        }
      } else if (key == "fmtp") {
        c.fmtp = rest;
      }
    }
    out.push_back(c);
  }
  return out;
}

MediaInfo info_of(const GstSDPMessage* msg, const GstSDPMedia* m) {
  MediaInfo info;
  // The line's own direction first, then the session's, then sendrecv when neither states one.
  info.direction = own_direction(m).value_or(session_direction(msg).value_or(Direction::SendRecv));
  if (const char* mid = media_attr(m, "mid")) info.mid = mid;
  info.codecs = codecs_of(m);
  const char* fp = media_attr(m, "fingerprint");
  if (!fp) fp = session_attr(msg, "fingerprint");
  if (fp) {
    // The value is "algorithm hex": "SHA-256 ab:cd" becomes algorithm sha-256 and fingerprint
    // AB:CD.
    std::istringstream is(fp);
    is >> info.fingerprint_algo >> info.fingerprint;
    info.fingerprint_algo = lower(info.fingerprint_algo);
    info.fingerprint = upper(info.fingerprint);
  }
  info.rtcp_mux = media_attr(m, "rtcp-mux") != nullptr;
  const char* setup = media_attr(m, "setup");
  if (!setup) setup = session_attr(msg, "setup");
  if (setup) info.setup = setup;
  const char* ufrag = media_attr(m, "ice-ufrag");
  if (!ufrag) ufrag = session_attr(msg, "ice-ufrag");
  const char* pwd = media_attr(m, "ice-pwd");
  if (!pwd) pwd = session_attr(msg, "ice-pwd");
  if (ufrag) info.ice_ufrag = ufrag;
  if (pwd) info.ice_pwd = pwd;
  // A port of 0 marks the line as rejected.
  info.port = static_cast<int>(gst_sdp_media_get_port(m));
  return info;
}

// The first audio line; nothing when there is none.
std::optional<guint> first_audio(const GstSDPMessage* msg) {
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); i++)
    if (is_audio(gst_sdp_message_get_media(msg, i))) return i;
  return std::nullopt;
}

void copy_if_missing(GstSDPMessage* msg, GstSDPMedia* m, const char* key) {
  // An attribute the line already has is left alone; only a session-level value is copied down.
  if (media_attr(m, key)) return;
  if (const char* v = session_attr(msg, key)) gst_sdp_media_add_attribute(m, key, v);
}

}  // namespace

// Indexes kDirections by the enum value: RecvOnly (2) gives "recvonly".
const char* direction_name(Direction d) { return kDirections[static_cast<int>(d)]; }

std::optional<Direction> parse_direction(const std::string& name) {
  for (int d = 0; d < 4; d++)
    if (name == kDirections[d]) return static_cast<Direction>(d);
  return std::nullopt;
}

// Inactive neither sends nor receives, so both tests are false for it.
bool sends(Direction d) { return d == Direction::SendRecv || d == Direction::SendOnly; }
bool receives(Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; }

Direction reversed(Direction d) {
  if (d == Direction::SendOnly) return Direction::RecvOnly;
  if (d == Direction::RecvOnly) return Direction::SendOnly;
  return d;
}

// Keeps only what both sides allow, without reversing either: sendrecv with recvonly gives
// recvonly, sendonly with recvonly gives inactive.
Direction intersect(Direction a, Direction b) {
  bool s = sends(a) && sends(b), r = receives(a) && receives(b);
  if (s && r) return Direction::SendRecv;
  if (s) return Direction::SendOnly;
  if (r) return Direction::RecvOnly;
  return Direction::Inactive;
}

// Only the first audio line is read and the text is not changed.
Result<MediaInfo> read_audio(const std::string& text) {
  Result<Message> msg = parse(text);
  if (!msg) return fail(msg);
  auto idx = first_audio(msg.value.get());
  if (!idx) return fail("the session description has no audio");
  return succeed(info_of(msg.value.get(), gst_sdp_message_get_media(msg.value.get(), *idx)));
}

// Rejected lines other than audio are left as they are; the first audio line is always processed,
// even with port 0.
Result<Prepared> prepare_for_webrtcbin(const std::string& text, bool is_offer) {
  Result<Message> msg = parse(text);
  if (!msg) return fail(msg);
  GstSDPMessage* m = msg.value.get();
  Prepared out;
  auto audio = first_audio(m);
  if (!audio) return fail("the session description has no audio");

  for (guint i = 0; i < gst_sdp_message_medias_len(m); i++) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(m, i));
    if (gst_sdp_media_get_port(media) == 0 && i != *audio) continue;  // rejected line
    std::string proto = gst_sdp_media_get_proto(media);
    // Only the audio line must use an SAVP protocol: UDP/TLS/RTP/SAVPF passes, while RTP/AVP fails
    // with the protocol quoted in the sentence.
    if (i == *audio && proto.find("SAVP") == std::string::npos)
      return fail("the session description offers no DTLS-SRTP (" + proto + ")");
    // A line without a mid gets its index as one, e.g. "0" for the first line.
    if (!media_attr(media, "mid")) gst_sdp_media_add_attribute(media, "mid", std::to_string(i).c_str());
    copy_if_missing(m, media, "ice-ufrag");
    copy_if_missing(m, media, "ice-pwd");
    copy_if_missing(m, media, "fingerprint");
    copy_if_missing(m, media, "setup");
    if (!media_attr(media, "ice-ufrag") || !media_attr(media, "ice-pwd"))
      return fail("the session description has no ICE credentials");
    if (!media_attr(media, "fingerprint")) return fail("the session description has no DTLS fingerprint");
    // A missing setup becomes actpass in an offer and active in an answer.
    if (!media_attr(media, "setup")) gst_sdp_media_add_attribute(media, "setup", is_offer ? "actpass" : "active");
    // The audio info is read before the line is forced to sendrecv, so out.audio.direction keeps
    // the direction the page stated while webrtcbin gets sendrecv.
    if (i == *audio) out.audio = info_of(m, media);
    set_direction(media, Direction::SendRecv);
  }
  // With every processed line now stating sendrecv, session-level directions are removed so none
  // can apply to them.
  for (const char* k : kDirections) remove_session_attrs(m, k);
  if (out.audio.codecs.empty()) return fail("the session description has no audio codec");
  out.text = to_text(m);
  return succeed(std::move(out));
}

// Every line, rejected ones included, is set to sendrecv; text that does not parse comes back
// unchanged.
std::string with_sendrecv(const std::string& text) {
  Result<Message> parsed = parse(text);
  if (!parsed) return text;
  Message& msg = parsed.value;
  for (guint i = 0; i < gst_sdp_message_medias_len(msg.get()); i++)
    set_direction(const_cast<GstSDPMedia*>(gst_sdp_message_get_media(msg.get(), i)), Direction::SendRecv);
  for (const char* k : kDirections) remove_session_attrs(msg.get(), k);
  return to_text(msg.get());
}

std::optional<CandidateFields> parse_candidate(const std::string& line) {
  std::string l = line;
  if (l.rfind("a=", 0) == 0) l = l.substr(2);
  if (l.rfind("candidate:", 0) != 0) return std::nullopt;
  // Ten characters skip "candidate:".
  std::istringstream is(l.substr(10));
  std::string foundation, comp, transport, priority, address, port, typ, type;
  if (!(is >> foundation >> comp >> transport >> priority >> address >> port >> typ >> type) || typ != "typ")
    return std::nullopt;
  CandidateFields f;
  try {
    f.component = std::stoi(comp);
    f.port = std::stoi(port);
  } catch (...) {
    return std::nullopt;
  }
  f.transport = lower(transport);
  f.address = address;
  f.type = type;
  return f;
}

bool usable_candidate(const std::string& line) {
  auto f = parse_candidate(line);
  if (!f || f->transport != "udp") return false;
  std::string a = lower(f->address);
  // The address is lower-cased first, so FE80: matches as well; fe80: and 169.254. are link-local,
  // ::1 and 127. are loopback.
  if (a.rfind("fe80:", 0) == 0 || a.rfind("169.254.", 0) == 0) return false;
  if (a == "::1" || a.rfind("127.", 0) == 0) return false;
  return true;
}

// Edits run in this order: origin, ICE credentials on every line, then for each audio line its
// direction, setup, telephone-event, candidates and default address; lines other than audio get
// only the origin and credentials.
std::string finish_local(const std::string& text, const LocalEdits& edits) {
  Result<Message> parsed = parse(text);
  if (!parsed) return text;
  Message& msg = parsed.value;
  GstSDPMessage* m = msg.get();
  if (edits.session_id) {
    // set_origin frees the old fields: copy what is kept first.
    const GstSDPOrigin* o = gst_sdp_message_get_origin(m);
    std::string addrtype = o && o->addrtype ? o->addrtype : "IP4";
    std::string addr = o && o->addr ? o->addr : "0.0.0.0";
    std::string version = std::to_string(edits.session_version);
    gst_sdp_message_set_origin(m, "-", edits.session_id->c_str(), version.c_str(), "IN", addrtype.c_str(), addr.c_str());
  }
  // Credentials are replaced only when both are given; session-level copies are removed so each
  // line holds the only pair.
  if (!edits.ice_ufrag.empty() && !edits.ice_pwd.empty()) {
    remove_session_attrs(m, "ice-ufrag");
    remove_session_attrs(m, "ice-pwd");
    for (guint i = 0; i < gst_sdp_message_medias_len(m); i++) {
      auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(m, i));
      remove_media_attrs(media, "ice-ufrag");
      remove_media_attrs(media, "ice-pwd");
      gst_sdp_media_add_attribute(media, "ice-ufrag", edits.ice_ufrag.c_str());
      gst_sdp_media_add_attribute(media, "ice-pwd", edits.ice_pwd.c_str());
    }
  }
  for (guint i = 0; i < gst_sdp_message_medias_len(m); i++) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(m, i));
    if (!is_audio(media)) continue;
    if (edits.direction) set_direction(media, *edits.direction);
    if (edits.setup) {
      remove_media_attrs(media, "setup");
      gst_sdp_media_add_attribute(media, "setup", edits.setup->c_str());
    }

    if (edits.telephone_event) {
      const Codec& te = *edits.telephone_event;
      bool have = false;
      // Added only when the line has no telephone-event and is not rejected; with pt 101, rate
      // 8000 and no fmtp this adds format 101, "101 telephone-event/8000" and fmtp "101 0-16".
      for (const Codec& c : codecs_of(media)) have |= c.name == "TELEPHONE-EVENT";
      if (!have && gst_sdp_media_get_port(media) != 0) {
        std::string pt = std::to_string(te.pt);
        gst_sdp_media_add_format(media, pt.c_str());
        gst_sdp_media_add_attribute(media, "rtpmap", (pt + " telephone-event/" + std::to_string(te.rate)).c_str());
        gst_sdp_media_add_attribute(media, "fmtp", (pt + " " + (te.fmtp.empty() ? "0-16" : te.fmtp)).c_str());
      }
    }

    // The candidates whose mline is this line's index; a line with none, while gathering is not
    // complete, keeps the candidates it already has.
    std::vector<const Candidate*> mine;
    for (const Candidate& c : edits.candidates)
      if (c.mline == i) mine.push_back(&c);
    if (mine.empty() && !edits.gathering_complete) continue;
    remove_media_attrs(media, "candidate");
    remove_media_attrs(media, "end-of-candidates");
    // The first ten characters, "candidate:", are dropped because the attribute key already names
    // it.
    for (const Candidate* c : mine) gst_sdp_media_add_attribute(media, "candidate", c->line.substr(10).c_str());
    if (edits.gathering_complete) gst_sdp_media_add_attribute(media, "end-of-candidates", "");

    // The default address: a server-reflexive candidate when there is one,
    // else the first host candidate (RTP component).
    std::optional<CandidateFields> best;
    // Only RTP (component 1) candidates count; the first one is kept until the first srflx
    // replaces it, so host, srflx, srflx picks the first srflx.
    for (const Candidate* c : mine) {
      auto f = parse_candidate(c->line);
      if (!f || f->component != 1) continue;
      if (!best || (f->type == "srflx" && best->type != "srflx")) best = f;
    }
    // A rejected line keeps port 0; otherwise the port, the line's connection, a session
    // connection that has an address, and the rtcp attribute all take the chosen address, with IP6
    // when the address contains a colon.
    if (best && gst_sdp_media_get_port(media) != 0) {
      gst_sdp_media_set_port_info(media, static_cast<guint>(best->port), gst_sdp_media_get_num_ports(media));
      const char* family = best->address.find(':') == std::string::npos ? "IP4" : "IP6";
      while (gst_sdp_media_connections_len(media) > 0) gst_sdp_media_remove_connection(media, 0);
      gst_sdp_media_add_connection(media, "IN", family, best->address.c_str(), 0, 0);
      const GstSDPConnection* sc = gst_sdp_message_get_connection(m);
      if (sc && sc->address) gst_sdp_message_set_connection(m, "IN", family, best->address.c_str(), 0, 0);
      remove_media_attrs(media, "rtcp");
      gst_sdp_media_add_attribute(media, "rtcp", (std::to_string(best->port) + " IN " + family + " " + best->address).c_str());
    }
  }
  return to_text(m);
}

// The text comes back unchanged unless it parses, has an audio line and that line has port 0.
std::string accept_audio(const std::string& text, const std::vector<Codec>& codecs, const std::string& fingerprint) {
  Result<Message> parsed = parse(text);
  if (!parsed) return text;
  Message& msg = parsed.value;
  GstSDPMessage* m = msg.get();
  auto idx = first_audio(m);
  if (!idx) return text;
  auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(m, *idx));
  if (gst_sdp_media_get_port(media) != 0) return text;
  // The line's mid is kept, or its index is used, as prepare_for_webrtcbin assigns.
  std::string mid = media_attr(media, "mid") ? media_attr(media, "mid") : std::to_string(*idx);
  // The rejected line carries the offer's own attributes: start it afresh.
  while (gst_sdp_media_attributes_len(media) > 0) gst_sdp_media_remove_attribute(media, 0);
  while (gst_sdp_media_formats_len(media) > 0) gst_sdp_media_remove_format(media, 0);
  while (gst_sdp_media_connections_len(media) > 0) gst_sdp_media_remove_connection(media, 0);
  // Port 9 with a port count of 0, so no "/n" is printed after the port.
  gst_sdp_media_set_port_info(media, 9, 0);
  gst_sdp_media_set_proto(media, "UDP/TLS/RTP/SAVPF");
  gst_sdp_media_add_connection(media, "IN", "IP4", "0.0.0.0", 0, 0);
  for (const Codec& c : codecs) gst_sdp_media_add_format(media, std::to_string(c.pt).c_str());
  for (const Codec& c : codecs) {
    std::string pt = std::to_string(c.pt);
    // telephone-event is written in lower case; other names are written as stored, and channels
    // appear only above 1, e.g. "111 OPUS/48000/2".
    std::string name = c.name == "TELEPHONE-EVENT" ? "telephone-event" : c.name;
    std::string map = pt + " " + name + "/" + std::to_string(c.rate);
    if (c.channels > 1) map += "/" + std::to_string(c.channels);
    gst_sdp_media_add_attribute(media, "rtpmap", map.c_str());
    if (!c.fmtp.empty()) gst_sdp_media_add_attribute(media, "fmtp", (pt + " " + c.fmtp).c_str());
  }
  gst_sdp_media_add_attribute(media, "mid", mid.c_str());
  gst_sdp_media_add_attribute(media, "rtcp-mux", "");
  if (!fingerprint.empty()) gst_sdp_media_add_attribute(media, "fingerprint", fingerprint.c_str());
  gst_sdp_media_add_attribute(media, "sendrecv", "");
  // The bundle group lost the rejected line's mid: it is back.
  for (guint i = 0; i < gst_sdp_message_attributes_len(m); i++) {
    const GstSDPAttribute* a = gst_sdp_message_get_attribute(m, i);
    if (!a->key || std::string(a->key) != "group" || !a->value) continue;
    std::string v = a->value;
    // Only BUNDLE groups lacking the mid as a whole word are changed; padding with spaces keeps
    // mid 1 from matching 10, so "BUNDLE 0" becomes "BUNDLE 0 1".
    if (v.rfind("BUNDLE", 0) != 0 || (" " + v + " ").find(" " + mid + " ") != std::string::npos) continue;
    v += " " + mid;
    GstSDPAttribute attr;
    gst_sdp_attribute_set(&attr, "group", v.c_str());
    gst_sdp_message_replace_attribute(m, i, &attr);
  }
  return to_text(m);
}

// An exact rate wins in offer order; otherwise the first telephone-event of any rate, or nothing
// when the offer has none: with 8000 and 48000 offered, rate 48000 picks the second.
std::optional<Codec> telephone_event_for(const MediaInfo& offer, int rate) {
  std::optional<Codec> any;
  for (const Codec& c : offer.codecs) {
    if (c.name != "TELEPHONE-EVENT") continue;
    if (c.rate == rate) return c;
    if (!any) any = c;
  }
  return any;
}

}  // namespace orvanta::media
