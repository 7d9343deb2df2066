// The media commands of the bridge: the page's RTCPeerConnection layer
// (rtc.js) drives the engine through them, and the engine's events reach the
// page as the bridge event "media" ({id, type, ...}).
#include <memory>

#include "lib/errors.h"
#include "media/engine.h"
#include "media/media.h"

namespace orvanta {

namespace {

// An id passes when JSON holds it as an unsigned number, or as a signed integer above zero;
// floats, strings and other kinds fail with an invalid-type error that names a connection id.
ArgSpec arg_id() {
  return {"id", [](const json& v) -> Result<> {
            if (v.is_number_unsigned() || (v.is_number_integer() && v.get<long long>() > 0)) return {};
            return fail(errors::invalid_type(json_kind(v), "a connection id"));
          }};
}

// Any number from 0 to 60000 passes, fractions included; media_tone later truncates it to
// unsigned, so 250.7 becomes 250 milliseconds.
ArgSpec arg_count(std::string key) {
  return {std::move(key), [](const json& v) -> Result<> {
            if (v.is_number() && v.get<double>() >= 0 && v.get<double>() <= 60000) return {};
            return fail(errors::invalid_type(json_kind(v), "a number of milliseconds"));
          }};
}

// The check passes every value, so the argument reaches the engine call in whatever kind the page
// sent.
ArgSpec arg_any(std::string key) {
  return {std::move(key), [](const json&) -> Result<> { return {}; }};
}

// A failed outcome becomes a failed response with its error moved out; a successful one becomes an
// ok reply carrying the engine's value.
media::Done finish(Respond respond) {
  // The engine's JSON is unordered; the bridge's keeps its members' order.
  return [respond](media::Outcome o) {
    if (!o) return respond(fail(std::move(*o.error)));
    respond(Reply::ok(std::move(o.value)));
  };
}

}  // namespace

// One engine per table, built from the config's audio source, sink and product name; every handler
// captures the shared_ptr, so the engine lives as long as any registered handler.
void add_media_commands(CommandTable& table, const Config& config) {
  media::EngineOptions options;
  options.audio_source = config.audio_source;
  options.audio_sink = config.audio_sink;
  options.client_name = config.product_name;
  auto engine = std::make_shared<media::Engine>(options);

  // Runs `fn` when the connection belongs to the calling page.
  using Fn = std::function<void(std::uint64_t id, const json& args, Respond respond)>;
  // Wraps a per-connection handler: the id (already checked by arg_id) is looked up against the
  // calling page, and a connection the engine does not list for that page is answered with
  // kConnectionClosed before the handler runs.
  auto owned = [engine](Fn fn) {
    return [engine, fn](const json& args, Respond respond, const Caller& caller) {
      std::uint64_t id = args["id"].get<std::uint64_t>();
      if (!engine->owns(caller.page_id, id)) return respond(fail(errors::kConnectionClosed));
      fn(id, args, std::move(respond));
    };
  };

  table.add({"media_create", {arg_any("configuration")}, true,
             [engine](const json& args, Respond respond, const Caller& caller) {
               auto emit = caller.emit;
               // The event callback exists before create returns the id, so it reads the id
               // through this shared slot, filled in afterwards; an event emitted during create
               // itself carries id 0.
               auto id_slot = std::make_shared<std::uint64_t>(0);
               Result<std::uint64_t> made = engine->create(caller.page_id, args["configuration"],
                                   [emit, id_slot](const std::string& type, const json& detail) {
                                     // Events are dropped when the caller has no emit; a detail
                                     // that is not an object is replaced by an empty one, and id
                                     // and type overwrite any members of the same name.
                                     if (!emit) return;
                                     json payload = detail.is_object() ? detail : json::object();
                                     payload["id"] = *id_slot;
                                     payload["type"] = type;
                                     emit("media", payload);
                                   });
               if (!made) return respond(fail(made));
               std::uint64_t id = made.value;
               *id_slot = id;
               // The reply carries the new id, which the page then passes to every other media
               // command.
               respond(Reply::ok({{"id", id}}));
             }});
  table.add({"media_offer", {arg_id()}, true, owned([engine](std::uint64_t id, const json&, Respond r) {
               engine->create_offer(id, finish(r));
             })});
  table.add({"media_answer", {arg_id()}, true, owned([engine](std::uint64_t id, const json&, Respond r) {
               engine->create_answer(id, finish(r));
             })});
  table.add({"media_set_local", {arg_id(), arg_string("type"), arg_string("sdp")}, true,
             owned([engine](std::uint64_t id, const json& a, Respond r) {
               engine->set_local(id, a["type"], a["sdp"], finish(r));
             })});
  table.add({"media_set_remote", {arg_id(), arg_string("type"), arg_string("sdp")}, true,
             owned([engine](std::uint64_t id, const json& a, Respond r) {
               engine->set_remote(id, a["type"], a["sdp"], finish(r));
             })});
  table.add({"media_rollback", {arg_id()}, true, owned([engine](std::uint64_t id, const json&, Respond r) {
               engine->rollback(id, finish(r));
             })});
  table.add({"media_candidate", {arg_id(), arg_any("candidate")}, true,
             owned([engine](std::uint64_t id, const json& a, Respond r) {
               engine->add_candidate(id, a["candidate"], finish(r));
             })});
  // The sender's and receiver's state as the page sees it.
  table.add({"media_update", {arg_id(), arg_string("direction"), arg_bool("track"), arg_bool("send"), arg_bool("receive")},
             false, owned([engine](std::uint64_t id, const json& a, Respond r) {
               // The four setters run in this order and the command answers ok at once, with no
               // outcome from the engine.
               engine->set_direction(id, a["direction"]);
               engine->set_send_enabled(id, a["send"]);
               engine->set_receive_enabled(id, a["receive"]);
               engine->set_track(id, a["track"]);
               r(Reply::ok(nullptr));
             })});
  table.add({"media_tone", {arg_id(), arg_string("tone"), arg_count("duration")}, true,
             owned([engine](std::uint64_t id, const json& a, Respond r) {
               engine->play_tone(id, a["tone"], static_cast<unsigned>(a["duration"].get<double>()), finish(r));
             })});
  table.add({"media_stats", {arg_id()}, true, owned([engine](std::uint64_t id, const json&, Respond r) {
               engine->get_stats(id, finish(r));
             })});
  table.add({"media_close", {arg_id()}, false, owned([engine](std::uint64_t id, const json&, Respond r) {
               // Answers ok as soon as close returns, without waiting on any completion.
               engine->close(id);
               r(Reply::ok(nullptr));
             })});
  table.add({"media_prepare", {}, false, [engine](const json&, Respond respond, const Caller&) {
               engine->prepare();
               respond(Reply::ok(nullptr));
             }});
  table.add({"media_capture", {}, true, [engine](const json&, Respond respond, const Caller&) {
               engine->check_capture(finish(respond));
             }});
  // When a page goes, the engine releases every connection it records for that page, so
  // connections do not outlive their page.
  table.on_page_gone([engine](std::uint64_t page) { engine->release_owner(page); });
}

}  // namespace orvanta
