// The command table: names, argument checks before a command runs, replies.
#include <gtest/gtest.h>

#include <thread>

#include "lib/bridge.h"
#include "lib/proxy.h"
#include "reply_support.h"

using namespace orvanta;

namespace {

struct Recorded {
  bool called = false;
  Reply reply;
};

// A table with the application's own argument shapes and commands that note they ran.
CommandTable make_table(bool& ran) {
  CommandTable t;
  // Each noted command sets the caller's flag and replies ok(false); the flag is captured by
  // reference, so it must outlive every dispatch on the table.
  auto note = [&ran](const json&, Respond r, const Caller&) {
    ran = true;
    r(Reply::ok(false));
  };
  t.add({"speaker", {arg_bool("on")}, false, note});
  t.add({"session_save", {arg_string("value")}, false, note});
  t.add({"recording", {arg_string("workspace"), arg_string("token"), arg_string("path")}, true, note});
  // Unlike the others, `api` checks its single argument with check_api_request rather than an arg_
  // helper, so a whole request record is validated as one argument.
  t.add({"api", {{"req", check_api_request}}, true, note});
  return t;
}

// Collects the reply and requires exactly one reply call per dispatch; the count is checked once
// dispatch returns, so this helper only suits commands that reply before returning.
Reply dispatch(const CommandTable& t, const std::string& name, const json& args) {
  Reply out;
  int calls = 0;
  t.dispatch(name, args, [&](Reply r) {
    out = std::move(r);
    ++calls;
  });
  EXPECT_EQ(calls, 1);
  return out;
}

}  // namespace

TEST(CommandTable, ArgumentErrorsHaveExactTextsAndStopTheCommand) {
  struct Case {
    std::string cmd;
    json args;
    std::string error;  // empty: the command runs
  };
  // Errors follow "invalid args `key` for command `name`: detail"; args that are null or an array
  // report the first key as missing, extra keys are ignored, and an empty string is a valid
  // string.
  const std::vector<Case> cases = {
      {"speaker", {{"on", true}}, ""},
      {"speaker", {{"on", false}, {"extra", 1}}, ""},
      {"speaker", json::object(), "invalid args `on` for command `speaker`: command speaker missing required key on"},
      {"speaker", {{"on", 1}}, "invalid args `on` for command `speaker`: invalid type: a number, expected a boolean"},
      {"speaker", {{"on", "true"}}, "invalid args `on` for command `speaker`: invalid type: a string, expected a boolean"},
      {"speaker", json(nullptr), "invalid args `on` for command `speaker`: command speaker missing required key on"},
      {"speaker", json::array({true}), "invalid args `on` for command `speaker`: command speaker missing required key on"},
      {"session_save", json::object(),
       "invalid args `value` for command `session_save`: command session_save missing required key value"},
      {"session_save", {{"value", nullptr}},
       "invalid args `value` for command `session_save`: invalid type: null, expected a string"},
      {"session_save", {{"value", ""}}, ""},
      // The first bad argument in the order workspace, token, path is the one reported.
      {"recording", {{"token", 5}},
       "invalid args `workspace` for command `recording`: command recording missing required key workspace"},
      {"recording", {{"workspace", "a"}, {"token", 5}, {"path", 1}},
       "invalid args `token` for command `recording`: invalid type: a number, expected a string"},
      {"recording", {{"workspace", "a"}, {"token", ""}, {"path", "/api/recordings/x"}}, ""},
      {"api", json::object(), "invalid args `req` for command `api`: command api missing required key req"},
      {"api", {{"req", {{"method", "GET"}, {"path", "/api/x"}, {"workspace", "a"}}}}, ""},
      {"api", {{"req", {{"method", "GET"}, {"path", "/api/x"}, {"workspace", "a"}, {"token", nullptr}, {"json", nullptr}, {"form", nullptr}}}}, ""},
      {"api", {{"req", {{"method", "GET"}, {"path", "/api/x"}, {"workspace", "a"}, {"form", json::array()}}}}, ""},
  };
  for (const Case& c : cases) {
    bool ran = false;
    // A fresh table per case, so `ran` starts false and reflects only this dispatch.
    CommandTable t = make_table(ran);
    Reply r = dispatch(t, c.cmd, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(ran) << c.cmd << " " << c.args.dump();
      // A command that ran answers with its ok reply, whose kind is "json".
      EXPECT_EQ(kind_of(r), "json");
    } else {
      EXPECT_FALSE(ran) << c.cmd << " " << c.args.dump();
      EXPECT_EQ(kind_of(r), "error");
      EXPECT_EQ(error_of(r), c.error);
    }
  }
}

TEST(CommandTable, MalformedRequestRecordsAreRefusedNamingReq) {
  // Refused records include a bare string, a record missing method, path or workspace, a
  // non-string method or token, an object as `json`, and a form that is a string or has entries
  // other than pairs of strings.
  const std::vector<json> bad = {
      "GET",
      {{"path", "/api/x"}, {"workspace", "a"}},
      {{"method", "GET"}, {"workspace", "a"}},
      {{"method", "GET"}, {"path", "/api/x"}},
      {{"method", 1}, {"path", "/api/x"}, {"workspace", "a"}},
      {{"method", "GET"}, {"path", "/api/x"}, {"workspace", "a"}, {"token", 5}},
      {{"method", "GET"}, {"path", "/api/x"}, {"workspace", "a"}, {"json", json::object()}},
      {{"method", "GET"}, {"path", "/api/x"}, {"workspace", "a"}, {"form", "a=b"}},
      {{"method", "GET"}, {"path", "/api/x"}, {"workspace", "a"}, {"form", {{"a"}}}},
      {{"method", "GET"}, {"path", "/api/x"}, {"workspace", "a"}, {"form", {{"a", "b", "c"}}}},
      {{"method", "GET"}, {"path", "/api/x"}, {"workspace", "a"}, {"form", {{"a", 1}}}},
  };
  for (const json& req : bad) {
    bool ran = false;
    CommandTable t = make_table(ran);
    Reply r = dispatch(t, "api", {{"req", req}});
    EXPECT_FALSE(ran) << req.dump();
    // Only the prefix is checked (rfind from position 0), since the detail after it differs per
    // record.
    EXPECT_EQ(error_of(r).rfind("invalid args `req` for command `api`: ", 0), 0u) << error_of(r);
  }
}

// Optional arguments (the notification's title and body): a missing one is no
// error, a present one reaches the command whatever its type.
TEST(CommandTable, OptionalArgumentsReachTheCommandWhenGiven) {
  CommandTable t;
  json seen;
  // The optional title comes before the required id, so the order check must still reach id when
  // title is absent.
  t.add({"note", {arg_optional("title"), arg_string("id")}, false, [&seen](const json& a, Respond r, const Caller&) {
           seen = a;
           r(Reply::ok(nullptr));
         }});
  // Each expected value equals the given args: the command receives them unchanged, a non-string
  // title included.
  const std::vector<std::pair<json, json>> cases = {
      {{{"id", "x"}}, {{"id", "x"}}},
      {{{"id", "x"}, {"title", "Call"}}, {{"title", "Call"}, {"id", "x"}}},
      {{{"id", "x"}, {"title", 5}}, {{"title", 5}, {"id", "x"}}},
  };
  for (const auto& [args, want] : cases) {
    // Reset so that a case in which the command never ran leaves null and fails the comparison.
    seen = nullptr;
    EXPECT_EQ(kind_of(dispatch(t, "note", args)), "json") << args.dump();
    EXPECT_EQ(seen, want) << args.dump();
  }
  // A present optional argument does not excuse a missing required one.
  EXPECT_EQ(error_of(dispatch(t, "note", {{"title", "Call"}})),
            "invalid args `id` for command `note`: command note missing required key id");
}

TEST(CommandTable, UnknownNamesAreRejectedWithoutAliases) {
  bool ran = false;
  CommandTable t = make_table(ran);
  // Names must match exactly: different case, a trailing space, a hyphen for the underscore, or an
  // unknown name are each refused.
  for (const char* name : {"", "Speaker", "speaker ", "session-save", "callkit_register", "api2"}) {
    Reply r = dispatch(t, name, {{"on", true}});
    EXPECT_EQ(kind_of(r), "error") << name;
    EXPECT_FALSE(error_of(r).empty());
  }
  EXPECT_FALSE(ran);
}

TEST(CommandTable, AsynchronousRepliesMayComeFromAnotherThreadInAnyOrder) {
  CommandTable t;
  std::vector<std::thread> workers;
  // The handler returns at once and hands its responder to a worker thread; `first` sleeps 200 ms
  // and `second` 10 ms, so `second` replies first.
  t.add({"slow", {arg_string("id")}, true, [&](const json& a, Respond r, const Caller&) {
           int delay = a["id"] == "first" ? 200 : 10;
           workers.emplace_back([r, delay, id = a["id"]]() mutable {
             std::this_thread::sleep_for(std::chrono::milliseconds(delay));
             r(Reply::ok(id));
           });
         }});
  // Replies arrive on the worker threads, so the mutex guards `order`.
  std::mutex m;
  std::vector<std::string> order;
  for (const char* id : {"first", "second"})
    t.dispatch("slow", {{"id", id}}, [&](Reply r) {
      std::lock_guard<std::mutex> l(m);
      order.push_back(r.value.get<std::string>());
    });
  for (auto& w : workers) w.join();
  // Replies are delivered in completion order, not dispatch order.
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
}

TEST(CommandTable, PageGoneHooksHearEveryUnload) {
  CommandTable t;
  std::vector<std::uint64_t> gone;
  // The hook receives each page_gone id, in the order the calls were made.
  t.on_page_gone([&](std::uint64_t id) { gone.push_back(id); });
  t.page_gone(3);
  t.page_gone(9);
  EXPECT_EQ(gone, (std::vector<std::uint64_t>{3, 9}));
}
