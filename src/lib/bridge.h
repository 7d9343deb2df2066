// The command bridge: the page's named commands, their argument checks and the
// dispatch of one call. The transport (WebKit script messages) lives in shell.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace orvanta {

// Objects keep the order members were set in: replies such as {status, body}
// reach the page in that order.
using json = nlohmann::ordered_json;

// What a command completes with: one JSON value, bytes (an ArrayBuffer in the
// page), or one error text (the page's rejection value, unwrapped). Any
// Result<json> or failure is a reply as it stands.
struct Reply : Result<json> {
  std::optional<std::string> bytes;  // set: the answer is these bytes, not `value`

  Reply() = default;
  Reply(Result<json> r) : Result<json>(std::move(r)) {}
  Reply(Failure f) : Result<json>(std::move(f)) {}

  static Reply ok(json v = nullptr);
  static Reply binary(std::string b);
};

// Completes one call. May be called from any thread, exactly once; the bridge
// delivers the reply on the main thread.
using Respond = std::function<void(Reply)>;

// How one named argument is checked before a command runs. `check` fails with
// the one-line detail of a type mismatch.
struct ArgSpec {
  std::string key;
  std::function<Result<>(const json&)> check;
  bool optional = false;  // a missing key is no error; the command sees it missing
};

ArgSpec arg_string(std::string key);
ArgSpec arg_bool(std::string key);
// Any JSON value or none: the command reads it as it sees fit.
ArgSpec arg_optional(std::string key);

// Describes a JSON value for a type-mismatch detail ("a string", "null", ...).
std::string json_kind(const json& v);

struct MainWindow;

// Who called: the page (one load of one window) and a way to send it events,
// which reach listeners registered with __ORVANTA__.event.listen.
struct Caller {
  MainWindow* window = nullptr;  // the window of the calling page; none outside a shell
  std::uint64_t page_id = 0;
  std::function<void(const std::string& event, const json& payload)> emit;
};

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  // Synchronous commands answer within the dispatch; asynchronous ones start
  // their work elsewhere and answer when it completes, in any order.
  bool async = false;
  std::function<void(const json& args, Respond respond, const Caller& caller)> run;
};

class CommandTable {
 public:
  void add(Command c);
  bool has(const std::string& name) const;
  // Checks the name and arguments, then runs the command; an unknown name or a
  // bad argument fails with its text from errors.h. `args` may be any JSON
  // value; a non-object is treated as an empty argument object.
  void dispatch(const std::string& name, const json& args, Respond respond, const Caller& caller = {}) const;

  // Called with a page id when that page unloads (reload, navigation, window
  // closed), so that services can release what the page held.
  void on_page_gone(std::function<void(std::uint64_t page_id)> hook);
  void page_gone(std::uint64_t page_id) const;

 private:
  std::map<std::string, Command> commands_;
  std::vector<std::function<void(std::uint64_t)>> page_gone_hooks_;
};

}  // namespace orvanta
