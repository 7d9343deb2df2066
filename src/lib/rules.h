// What the page may ask of the backend: the path, workspace and method rules
// shared by `api` and `recording`. Header-only and dependency-free so that the
// fuzz target can hold them against its own reference.
#pragma once

#include <string_view>

namespace orvanta::rules {

// The sign-in path or a path under /api/, optionally with a query. No "%" before
// the query (no encoded path segments), no "..", "//", "@" or backslash anywhere,
// and only printable ASCII ("!" to "~").
inline bool path_ok(std::string_view path) {
  std::string_view before_query = path.substr(0, path.find('?'));
  if (before_query != "/login" && path.substr(0, 5) != "/api/") return false;
  if (before_query.find('%') != std::string_view::npos) return false;
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7e || c == '@' || c == '\\') return false;
  }
  return true;
}

inline constexpr std::string_view kRecordingPrefix = "/api/recordings/";

// A recording lies under /api/recordings/ and passes the path rule.
inline bool recording_path_ok(std::string_view path) {
  return path.substr(0, kRecordingPrefix.size()) == kRecordingPrefix && path_ok(path);
}

// One DNS label: 1 to 63 characters of [a-z0-9-], not starting or ending with "-".
inline bool workspace_ok(std::string_view ws) {
  if (ws.empty() || ws.size() > 63 || ws.front() == '-' || ws.back() == '-') return false;
  for (char c : ws) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The five methods the service uses, matched case-sensitively.
inline bool method_ok(std::string_view m) {
  return m == "GET" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

}  // namespace orvanta::rules
