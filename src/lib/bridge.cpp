/*
 * Implements replies, argument checks and the dispatch of one call. Dispatch finds the command by
 * name and checks its declared arguments in declaration order. It copies only those keys into a
 * fresh object for the command's run function. Any failure goes to `respond` once, and the command
 * does not run. Page-gone hooks run in the order they were registered.
 */
#include "lib/bridge.h"

#include "lib/errors.h"

namespace orvanta {

Reply Reply::ok(json v) { return succeed(std::move(v)); }

// Only `bytes` is set, so callers look at `bytes` before `value`.
Reply Reply::binary(std::string b) {
  Reply r;
  r.bytes = std::move(b);
  return r;
}

std::string json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    // A boolean's detail names its value, e.g. "invalid type: boolean `true`, expected a string".
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

ArgSpec arg_string(std::string key) {
  return {std::move(key), [](const json& v) -> Result<> {
            if (v.is_string()) return {};
            return fail(errors::invalid_type(json_kind(v), "a string"));
          }};
}

ArgSpec arg_bool(std::string key) {
  return {std::move(key), [](const json& v) -> Result<> {
            if (v.is_boolean()) return {};
            return fail(errors::invalid_type(json_kind(v), "a boolean"));
          }};
}

ArgSpec arg_optional(std::string key) {
  // The check accepts every value, and the optional flag lets the key be absent.
  return {std::move(key), [](const json&) -> Result<> { return {}; }, true};
}

void CommandTable::add(Command c) {
  // The name is copied before `c` is moved; adding a name twice replaces the earlier command.
  std::string name = c.name;
  commands_[name] = std::move(c);
}

bool CommandTable::has(const std::string& name) const { return commands_.count(name) != 0; }

void CommandTable::on_page_gone(std::function<void(std::uint64_t)> hook) {
  page_gone_hooks_.push_back(std::move(hook));
}

void CommandTable::page_gone(std::uint64_t page_id) const {
  for (auto& h : page_gone_hooks_) h(page_id);
}

void CommandTable::dispatch(const std::string& name, const json& args, Respond respond,
                            const Caller& caller) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) {
    respond(fail(errors::unknown_command(name)));
    return;
  }
  const Command& cmd = it->second;
  static const json kEmpty = json::object();
  // A null, array or other non-object is read as {}, so each required key then fails as missing.
  const json& obj = args.is_object() ? args : kEmpty;
  json taken = json::object();
  for (const ArgSpec& spec : cmd.args) {
    auto a = obj.find(spec.key);
    if (a == obj.end()) {
      if (spec.optional) continue;
      // For a missing "req" on "api" this gives "invalid args `req` for command `api`: command api
      // missing required key req".
      respond(fail(errors::invalid_args(spec.key, name, errors::missing_key(spec.key, name))));
      return;
    }
    if (Result<> checked = spec.check(*a); !checked) {
      respond(fail(errors::invalid_args(spec.key, name, *checked.error)));
      return;
    }
    // Undeclared keys in the caller's object never reach the command.
    taken[spec.key] = *a;
  }
  cmd.run(taken, std::move(respond), caller);
}

}  // namespace orvanta
