// The capture check behind getUserMedia: the microphone opened briefly on its
// own pipeline, and its failure named as a browser names it.
#include "media/connection.h"

namespace orvanta::media {

void Engine::check_capture(Done done) {
  if (auto ready = available(); !ready)
    return done(fail("NotReadableError: calls are unavailable: " + *ready.error));
  Result<GstElement*> device = make_device(core_->options.audio_source, true, core_->options.client_name);
  if (!device) return done(fail("NotFoundError: " + *device.error));
  GstElement* src = device.value;
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* sink = make("fakesink");
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
  if (!gst_element_link(src, sink)) {
    gst_object_unref(pipeline);
    return done({"NotReadableError: the microphone cannot be linked", nullptr});
  }
  struct Check {
    GstElement* pipeline;
    Done done;
    guint bus = 0, timer = 0;
    bool finished = false;
    void finish(Outcome o) {
      if (finished) return;
      finished = true;
      if (timer) g_source_remove(timer);
      if (bus) g_source_remove(bus);
      timer = bus = 0;
      Done d = std::move(done);
      // Stopping a pipeline from its own bus callback is fine; freeing it is deferred.
      GstElement* p = pipeline;
      post_main([p]() {
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
      });
      d(std::move(o));
    }
  };
  auto check = std::make_shared<Check>();
  check->pipeline = pipeline;
  check->done = std::move(done);
  // The device counts as open once it has agreed on a format (a sound
  // server's source has then made its recording stream): some devices, and
  // sound-server sources that run in long blocks until a client asks for
  // less, deliver their first samples seconds later.
  g_autoptr(GstPad) pad = gst_element_get_static_pad(sink, "sink");
  auto* weak = new std::weak_ptr<Check>(check);
  gst_pad_add_probe(
      pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      [](GstPad*, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
        if ((info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) &&
            GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_CAPS)
          return GST_PAD_PROBE_OK;
        std::weak_ptr<Check> w = *static_cast<std::weak_ptr<Check>*>(d);
        post_main([w]() {
          if (auto c = w.lock()) c->finish({std::nullopt, true});
        });
        return GST_PAD_PROBE_REMOVE;
      },
      weak, [](gpointer d) { delete static_cast<std::weak_ptr<Check>*>(d); });
  g_autoptr(GstBus) bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  // The callbacks hold the check alive until it finishes.
  auto* holder = new std::shared_ptr<Check>(check);
  check->bus = gst_bus_add_watch_full(
      bus, G_PRIORITY_DEFAULT,
      [](GstBus*, GstMessage* msg, gpointer d) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Check>*>(d);
        if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR) return G_SOURCE_CONTINUE;
        c->bus = 0;
        g_autoptr(GError) e = nullptr;
        gst_message_parse_error(msg, &e, nullptr);
        std::string name = "NotReadableError";
        if (e && e->domain == GST_RESOURCE_ERROR &&
            (e->code == GST_RESOURCE_ERROR_NOT_FOUND || e->code == GST_RESOURCE_ERROR_OPEN_READ ||
             e->code == GST_RESOURCE_ERROR_OPEN_READ_WRITE))
          name = "NotFoundError";
        if (e && e->domain == GST_RESOURCE_ERROR && e->code == GST_RESOURCE_ERROR_NOT_AUTHORIZED)
          name = "NotAllowedError";
        std::string text = name + ": " + (e ? e->message : "the microphone failed");
        c->finish({text, nullptr});
        return G_SOURCE_REMOVE;
      },
      holder, [](gpointer d) { delete static_cast<std::shared_ptr<Check>*>(d); });
  auto* holder2 = new std::shared_ptr<Check>(check);
  check->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 3000,
      [](gpointer d) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Check>*>(d);
        c->timer = 0;
        c->finish({"NotReadableError: the microphone does not start", nullptr});
        return G_SOURCE_REMOVE;
      },
      holder2, [](gpointer d) { delete static_cast<std::shared_ptr<Check>*>(d); });
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The bus carries the reason; the watch above reports it.
  }
}

}  // namespace orvanta::media
