#include "services.h"

namespace orvanta {

namespace {
std::optional<std::string> nullable_string(const json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end() || it->is_null() || it->is_string()) return std::nullopt;
  return std::string("invalid type for `") + key + "`: " + json_kind(*it) + ", expected a string or null";
}
}  // namespace

std::optional<std::string> check_api_request(const json& req) {
  if (!req.is_object()) return "invalid type: " + json_kind(req) + ", expected a request record";
  for (const char* key : {"method", "path", "workspace"}) {
    auto it = req.find(key);
    if (it == req.end()) return std::string("missing field `") + key + "`";
    if (!it->is_string())
      return std::string("invalid type for `") + key + "`: " + json_kind(*it) + ", expected a string";
  }
  for (const char* key : {"token", "json"}) {
    if (auto e = nullable_string(req, key)) return e;
  }
  auto form = req.find("form");
  if (form != req.end() && !form->is_null()) {
    if (!form->is_array()) return "invalid type for `form`: " + json_kind(*form) + ", expected an array or null";
    for (const json& pair : *form) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return "invalid form field: expected an array of two strings";
    }
  }
  return std::nullopt;
}

void add_proxy_commands(CommandTable& table, const Config&) {
  table.add({"api", {{"req", check_api_request}}, true,
             [](const json&, Respond respond, const Caller&) { respond(Reply::fail("not available")); }});
  table.add({"recording", {arg_string("workspace"), arg_string("token"), arg_string("path")}, true,
             [](const json&, Respond respond, const Caller&) { respond(Reply::fail("not available")); }});
}

}  // namespace orvanta
