// GStreamer helpers of the media engine: start-up and plugin checks, element
// creation, the formats its branches share, owning pointers, and posting work
// to the main thread.
#pragma once

#include <gio/gio.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/result.h"

namespace orvanta::media {

// Owning pointers for what the engine keeps beyond one scope (locals use
// g_autoptr).
struct GstObjectUnref {
  void operator()(gpointer p) const { gst_object_unref(p); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct CapsUnref {
  void operator()(GstCaps* p) const { gst_caps_unref(p); }
};
struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* p) const { gst_webrtc_session_description_free(p); }
};
template <typename T>
using GstPtr = std::unique_ptr<T, GstObjectUnref>;
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

// Starts GStreamer (once) and checks that every element a connection needs is
// present; failing, with the sentence that explains what is missing.
Result<> gstreamer_available();

// Loads, on a thread of its own, what the first call would otherwise wait
// for: GStreamer itself, the plugins of every element a call uses, and the
// process's DTLS certificate (GStreamer's DTLS elements make one RSA key per
// process when the first of them is created: hundreds of milliseconds of
// CPU, twice in a row on a call between two fresh processes). Only the first
// call of this function starts anything. Call it on the main thread; the
// process waits for the preparation to end when it exits.
void prepare_in_background();

// Counts `obj` among the engine's live objects until it is finalized.
void count_object(GObject* obj);
std::size_t live_objects();

// Posts work to the main thread, always later (never inside the caller).
void post_main(std::function<void()> fn);

inline GstElement* make(const char* factory, const char* name = nullptr) {
  return gst_element_factory_make(factory, name);
}

// The format audio is processed in between devices, echo cancellation and
// codecs: 48 kHz mono, 16-bit.
inline constexpr const char* kProcessingFormat = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1";
CapsPtr processing_caps();

// The codecs the transceiver offers, in order of preference.
CapsPtr codec_preferences();

// The encoding-name of a caps' first structure, or null.
const gchar* encoding_name(const GstCaps* caps);

}  // namespace orvanta::media
