// The send and receive branches of a connection: the devices, the microphone
// through echo cancellation and the encoder into webrtcbin, and each stream
// of the far end decoded into the speaker's mixer.
#include <gst/rtp/rtp.h>

#include <cctype>

#include "media/connection.h"

namespace orvanta::media {

Result<GstElement*> make_device(const std::string& fragment, bool source, const std::string& client) {
  if (!fragment.empty()) {
    g_autoptr(GError) err = nullptr;
    GstElement* bin = gst_parse_bin_from_description(fragment.c_str(), TRUE, &err);
    if (!bin)
      return fail(std::string("the audio ") + (source ? "source" : "sink") + " cannot be built: " +
                  (err ? err->message : "unknown error"));
    return succeed(bin);
  }
  GstElement* e = make(source ? "pulsesrc" : "pulsesink");
  if (!e)
    return fail(std::string("the desktop's sound server is not reachable: GStreamer element ") +
                (source ? "pulsesrc" : "pulsesink") + " is missing (Debian package gstreamer1.0-pulseaudio)");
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
  return succeed(e);
}

Result<GstElement*> build_speaker(const Core& core, const Connection& c, GstElement* pipeline) {
  Result<GstElement*> device = make_device(core.options.audio_sink, false, core.options.client_name);
  if (!device) return device;
  GstElement* sink = device.value;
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
      !gst_element_link_many(mixer, conv, res, cf, probe, sink, nullptr))
    return fail("the audio sink cannot be linked");
  return succeed(mixer);
}

void apply_flow(Connection& c) {
  bool send = c.track && sends(c.local_dir) && receives(c.remote_dir) && c.m->secured && !c.m->fingerprint_failed;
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

Result<> build_send(Core& core, Connection& c) {
  if (c.send_bin || !c.track || !c.send_codec) return {};
  const Codec& codec = *c.send_codec;
  Result<GstElement*> device = make_device(core.options.audio_source, true, core.options.client_name);
  if (!device) return fail(device);
  GstElement* src = device.value;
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
  // No offset of its own: the mux gives the stream its random start, and
  // telephone-events (whose caps say offset 0) continue the same timeline.
  g_object_set(pay, "pt", codec.pt, "timestamp-offset", 0u, nullptr);
  if (codec.name != "OPUS") g_object_set(pay, "min-ptime", gint64(20 * GST_MSECOND), "max-ptime", gint64(20 * GST_MSECOND), nullptr);
  g_object_set(gate, "drop", TRUE, nullptr);

  if (!gst_element_link_many(src, conv, res, caps, dsp, vol, conv2, res2, caps2, enc, pay, gate, mux, nullptr)) {
    gst_object_unref(bin);
    return fail("the microphone branch cannot be linked");
  }
  {
    g_autoptr(GstPad) audio_in = gst_element_get_static_pad(gate, "src");
    gst_pad_add_probe(
        audio_in, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
          GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
          GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
          if (!GST_BUFFER_PTS_IS_VALID(b) || !gst_rtp_buffer_map(b, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
          Media::AudioMark mark;
          mark.pts = GST_BUFFER_PTS(b);
          mark.end = mark.pts + (GST_BUFFER_DURATION_IS_VALID(b) ? GST_BUFFER_DURATION(b) : 0);
          mark.rtp = gst_rtp_buffer_get_timestamp(&rtp);
          mark.passed = g_get_monotonic_time();
          gst_rtp_buffer_unmap(&rtp);
          Media& m = media_of(d);
          std::lock_guard<std::mutex> g(m.audio_lock);
          bool flowing = m.audio.passed && mark.passed - m.audio.passed <= Media::kAudioFlowingUs;
          mark.flowing_since = flowing ? m.audio.flowing_since : mark.passed;
          m.audio = mark;
          return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<Media>(c.m), [](gpointer d) { delete static_cast<std::shared_ptr<Media>*>(d); });
  }
  // Telephone-events are made packet by packet (play_tone): timed as the
  // phone asks, each ended by three end packets. RTP timestamps follow the
  // microphone's audio (see Media::AudioMark), so the far end places them in
  // the same stream.
  if (c.send_te) c.dtmf_src = add_telephone_events(bin, mux, *c.send_te);
  GstPad* ghost = send_output(bin, mux);

  gst_bin_add(GST_BIN(c.m->pipeline), bin);
  if (gst_pad_link(ghost, c.sink_pad) != GST_PAD_LINK_OK) {
    gst_bin_remove(GST_BIN(c.m->pipeline), bin);
    c.dtmf_src = nullptr;
    return fail("the microphone branch cannot reach the peer connection");
  }
  c.send_bin = bin;
  c.mic_volume = vol;
  {
    std::lock_guard<std::mutex> g(c.m->lock);
    c.m->gate = gate;
  }
  apply_flow(c);
  gst_element_sync_state_with_parent(bin);
  return {};
}

void drop_send(Connection& c) {
  if (!c.send_bin) return;
  {
    std::lock_guard<std::mutex> g(c.m->audio_lock);
    c.m->audio = {};
  }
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

}  // namespace orvanta::media
