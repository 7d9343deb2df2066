#include "services.h"

namespace orvanta {

void add_vault_commands(CommandTable& table, const Config&) {
  table.add({"session_save", {arg_string("value")}, false,
             [](const json&, Respond respond, const Caller&) { respond(Reply::fail("not available")); }});
  table.add({"session_load", {}, false,
             [](const json&, Respond respond, const Caller&) { respond(Reply::fail("not available")); }});
  table.add({"session_clear", {}, false,
             [](const json&, Respond respond, const Caller&) { respond(Reply::fail("not available")); }});
}

}  // namespace orvanta
