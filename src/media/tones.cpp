// Telephone-events (RFC 4733): the tones the phone sends, made packet by
// packet beside the microphone's audio, and the far end's, read inside
// webrtcbin and reported as "dtmf" events.
#include <gst/rtp/rtp.h>

#include <algorithm>

#include "lib/errors.h"
#include "media/connection.h"

namespace orvanta::media {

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

// A telephone-event (RFC 4733) as it is sent.
struct Tone {
  int number = 0;
  unsigned total = 0;      // its duration in clock units
  unsigned step = 0;       // one packet interval in clock units
  GstClockTime start = 0;  // running time of its first packet
  guint32 ts = 0;          // RTP timestamp of the event
};

constexpr GstClockTime kToneInterval = 20 * GST_MSECOND;

// Sends packet `index` of a tone (the marker on the first) with `duration`;
// end packets carry the end bit. Each packet's buffer lasts to the tone's end
// (`until`): the mux drops the microphone's packets within that time, so none
// comes in the middle of the tone even when this tone's packets reach the mux
// late (a starved streaming thread); audio there would be mixed into the tone
// at the far end.
void push_tone_packet(Connection& c, const Tone& t, unsigned index, bool end, unsigned duration, GstClockTime until) {
  g_autoptr(GstBuffer) buf = gst_rtp_buffer_new_allocate(4, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (gst_rtp_buffer_map(buf, GST_MAP_WRITE, &rtp)) {
    gst_rtp_buffer_set_payload_type(&rtp, static_cast<guint8>(c.send_te->pt));
    gst_rtp_buffer_set_seq(&rtp, c.tone_seq++);
    gst_rtp_buffer_set_timestamp(&rtp, t.ts);
    gst_rtp_buffer_set_marker(&rtp, index == 0);
    auto* p = static_cast<guint8*>(gst_rtp_buffer_get_payload(&rtp));
    p[0] = static_cast<guint8>(t.number);
    p[1] = static_cast<guint8>((end ? 0x80 : 0) | 10);  // volume -10 dBm0
    p[2] = static_cast<guint8>(duration >> 8);
    p[3] = static_cast<guint8>(duration & 0xff);
    gst_rtp_buffer_unmap(&rtp);
  }
  GST_BUFFER_PTS(buf) = t.start + kToneInterval * index;
  GST_BUFFER_DURATION(buf) = until - GST_BUFFER_PTS(buf);
  GstFlowReturn ret = GST_FLOW_OK;
  g_signal_emit_by_name(c.dtmf_src, "push-buffer", buf, &ret);
}

constexpr std::size_t kMaxWaitingTones = 64;

Media::AudioMark audio_mark(const Connection& c) {
  std::lock_guard<std::mutex> g(c.m->audio_lock);
  return c.m->audio;
}

GstClockTime running_time(const Connection& c) {
  g_autoptr(GstClock) clock = gst_element_get_clock(c.m->pipeline);
  if (!clock) return GST_CLOCK_TIME_NONE;
  GstClockTime now = gst_clock_get_time(clock), base = gst_element_get_base_time(c.m->pipeline);
  return now >= base ? now - base : 0;
}

// A tone is stamped where the microphone's audio has got to. When the branch
// was held up (a busy moment, a stall), that point lags the clock, and the far
// end, which went on playing (concealing the gap) meanwhile, is already past
// it when the tone arrives: a receiver such as WebRTC's NetEq drops an event
// that ends before its playout point, and the tone is never played. So tones
// wait until the audio has caught up: its last packet within this much of now.
constexpr GstClockTime kMaxAudioLag = 100 * GST_MSECOND;
// Audio that has flowed without a break for this long yet stays further behind
// (a machine too busy to catch up) reaches the far end late but steadily, so a
// tone sits in it as well.
constexpr gint64 kSteadyAudioUs = 1000 * 1000;

// The microphone's audio flows into the mux, its format has reached webrtcbin
// and it has caught up with the clock, so telephone-events can pass.
bool send_path_ready(const Connection& c) {
  if (!c.sink_pad || !gst_pad_has_current_caps(c.sink_pad)) return false;
  Media::AudioMark audio = audio_mark(c);
  if (audio.end == GST_CLOCK_TIME_NONE) return false;
  GstClockTime now = running_time(c);
  if (now == GST_CLOCK_TIME_NONE || audio.end + kMaxAudioLag >= now) return true;
  gint64 t = g_get_monotonic_time();
  return t - audio.passed <= Media::kAudioFlowingUs && t - audio.flowing_since >= kSteadyAudioUs;
}

// Sends a whole tone at once, where the microphone's audio has got to (or
// after the last tone, so that events never overlap). Its packets carry their
// own times (the event's RTP timestamp, growing durations, running times), so
// the far end plays the tone as long as asked however busy this process is;
// paced by a timer here, late ticks cut tones short at the far end.
void send_tone(Connection& c, int number, unsigned duration_ms) {
  Media::AudioMark audio = audio_mark(c);
  GstClockTime now = std::max<GstClockTime>(audio.end, c.tones_until);
  unsigned rate = static_cast<unsigned>(c.send_te->rate > 0 ? c.send_te->rate : 8000);
  Tone t;
  t.number = number;
  t.step = rate / 50;  // one packet every 20 ms
  // The duration field has 16 bits: a longer tone stops at its limit.
  t.total = std::clamp(static_cast<unsigned>(std::uint64_t(duration_ms) * rate / 1000), t.step, 0xFFFFu);
  t.start = now;
  // The audio's RTP time at `now` (the telephone-event has the audio's rate).
  t.ts = audio.rtp + static_cast<guint32>(gst_util_uint64_scale_int(now - audio.pts, static_cast<gint>(rate), GST_SECOND));
  const unsigned packets = (t.total + t.step - 1) / t.step;
  // Three end packets with the final duration; the next event starts a
  // packet interval after them.
  const unsigned last = t.total / t.step;
  const GstClockTime until = t.start + kToneInterval * (last + 1);
  for (unsigned i = 0; i < packets; i++) push_tone_packet(c, t, i, false, std::min(t.total, (i + 1) * t.step), until);
  for (int i = 0; i < 3; i++) push_tone_packet(c, t, last, true, t.total, until);
  c.tones_until = until;
}

// Every 20 ms while tones wait for the microphone's audio: once it flows and
// has caught up, they go, in order.
gboolean tone_tick(Connection& c) {
  if (!c.tones_waiting.empty() && c.dtmf_src && c.send_te && !send_path_ready(c)) return G_SOURCE_CONTINUE;
  if (c.dtmf_src && c.send_te)
    for (const Connection::ToneRequest& next : c.tones_waiting) send_tone(c, next.number, next.duration_ms);
  c.tones_waiting.clear();
  std::erase(c.timers, c.tone_timer);
  c.tone_timer = 0;
  return G_SOURCE_REMOVE;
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
  if (!c) return done({errors::kConnectionClosed, nullptr});
  int number = tone_number(tone);
  if (number < 0) return done({"not a DTMF tone: " + tone, nullptr});
  if (!c->dtmf_src || !c->send_te) return done({"telephone-event was not negotiated", nullptr});
  if (!c->tones_waiting.empty() || !send_path_ready(*c)) {
    if (c->tones_waiting.size() >= kMaxWaitingTones) return done({"too many tones are waiting to be sent", nullptr});
    c->tones_waiting.push_back({number, duration_ms});
    run_tone_timer(*c, core_);
    return done({std::nullopt, nullptr});
  }
  send_tone(*c, number, duration_ms);
  done({std::nullopt, nullptr});
}

}  // namespace orvanta::media
