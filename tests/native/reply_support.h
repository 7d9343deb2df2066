// Reading a command's reply in tests.
#pragma once

#include <string>

#include "lib/bridge.h"

namespace orvanta {

// What a reply carries: "json", "bytes" or "error".
inline std::string kind_of(const Reply& r) { return r.error ? "error" : r.bytes ? "bytes" : "json"; }

// The error text of a reply, or "" when it succeeded.
inline std::string error_of(const Reply& r) { return r.error.value_or(""); }

}  // namespace orvanta
