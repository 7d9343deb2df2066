#include "media/gstreamer.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <utility>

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

// Elements a call uses beyond those above: the desktop's devices, the far
// end's other codecs, and the parts webrtcbin builds for itself.
const char* const kAlsoUsed[] = {"pulsesrc",     "pulsesink",   "capsfilter", "fakesink",    "rtppcmudepay", "mulawdec",
                                 "rtppcmadepay", "alawdec",     "dtlssrtpdec", "srtpdec",     "nicesink",     "rtpjitterbuffer"};

// Loads one element's plugin and readies its class.
void load_element(const char* name) {
  g_autoptr(GstElementFactory) f = gst_element_factory_find(name);
  if (!f) return;
  g_autoptr(GstPluginFeature) loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(f));
  if (!loaded) return;
  GType type = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded));
  if (type) g_type_class_unref(g_type_class_ref(type));
}

gpointer prepare(gpointer) {
  if (!gst_init_check(nullptr, nullptr, nullptr)) return nullptr;
  for (auto& [name, package] : kElements) load_element(name);
  for (const char* name : kAlsoUsed) load_element(name);
  // The first DTLS decoder of the process makes its certificate; later ones
  // (webrtcbin's) share it.
  if (GstElement* dtls = make("dtlsdec")) gst_object_unref(gst_object_ref_sink(dtls));
  return nullptr;
}

GThread* g_preparing = nullptr;  // main thread only

void finish_preparing() {
  if (GThread* t = std::exchange(g_preparing, nullptr)) g_thread_join(t);
}

// Starts GStreamer once; a failure is kept and given again.
Result<> gst_ready() {
  static int state = 0;  // 0 unknown, 1 ready, 2 failed
  static std::string failure;
  if (state == 0) {
    g_autoptr(GError) err = nullptr;
    if (gst_init_check(nullptr, nullptr, &err)) {
      state = 1;
    } else {
      state = 2;
      failure = std::string("GStreamer cannot start: ") + (err ? err->message : "unknown error");
    }
  }
  if (state != 1) return fail(failure);
  return {};
}

}  // namespace

Result<> gstreamer_available() {
  if (auto ready = gst_ready(); !ready) return ready;
  for (auto& [name, package] : kElements) {
    g_autoptr(GstElementFactory) f = gst_element_factory_find(name);
    if (!f) return fail(std::string("GStreamer element ") + name + " is missing (Debian package " + package + ")");
  }
  return {};
}

void prepare_in_background() {
  static bool started = false;
  if (std::exchange(started, true)) return;
  // OpenSSL cleans up after itself when the process exits, and the thread
  // may then still be making the key with it: OpenSSL is started here, so
  // that the wait registered after it runs before its clean-up. Closing the
  // window meanwhile makes the process end some moments later, no sooner.
  OPENSSL_init_crypto(0, nullptr);
  std::atexit(finish_preparing);
  g_preparing = g_thread_new("orvanta-prepare", prepare, nullptr);
}

void count_object(GObject* obj) {
  g_live++;
  g_object_weak_ref(obj, [](gpointer, GObject*) { g_live--; }, nullptr);
}

std::size_t live_objects() { return g_live.load(); }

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

CapsPtr processing_caps() { return CapsPtr(gst_caps_from_string(kProcessingFormat)); }

CapsPtr codec_preferences() {
  return CapsPtr(gst_caps_from_string(
      "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,encoding-params=(string)2,"
      "minptime=(string)10,useinbandfec=(string)1;"
      "application/x-rtp,media=audio,encoding-name=PCMU,clock-rate=8000,payload=0;"
      "application/x-rtp,media=audio,encoding-name=PCMA,clock-rate=8000,payload=8"));
}

const gchar* encoding_name(const GstCaps* caps) {
  return caps && gst_caps_get_size(caps) ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name")
                                         : nullptr;
}

}  // namespace orvanta::media
