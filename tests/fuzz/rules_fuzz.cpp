// Holds the path and workspace rules against a reference written separately
// from their description, on any input: the two must agree, so no path or
// workspace that breaks a rule is ever accepted (and none that keeps them all
// is refused).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/rules.h"

namespace {

// Path: the part before the first "?" is exactly "/login", or the whole path
// begins with "/api/"; that part has no "%"; the whole path has no "..", "//",
// "@" or backslash; every byte is printable ASCII, 33 to 126.
bool reference_path(const std::string& s) {
  std::string before = s;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '?') {
      before = s.substr(0, i);
      break;
    }
  }
  bool login = before == "/login";
  bool api = s.size() >= 5 && s[0] == '/' && s[1] == 'a' && s[2] == 'p' && s[3] == 'i' && s[4] == '/';
  if (!login && !api) return false;
  for (char c : before)
    if (c == '%') return false;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '.' && s[i + 1] == '.') return false;
    if (s[i] == '/' && s[i + 1] == '/') return false;
  }
  for (unsigned char c : s) {
    if (c == '@' || c == '\\') return false;
    if (c < 33 || c > 126) return false;
  }
  return true;
}

bool reference_recording_path(const std::string& s) {
  return s.size() >= 16 && s.compare(0, 16, "/api/recordings/") == 0 && reference_path(s);
}

// Workspace: 1 to 63 characters, each a-z, 0-9 or "-", neither first nor last "-".
bool reference_workspace(const std::string& s) {
  if (s.size() < 1 || s.size() > 63) return false;
  if (s[0] == '-' || s[s.size() - 1] == '-') return false;
  const std::string allowed = "abcdefghijklmnopqrstuvwxyz0123456789-";
  for (char c : s)
    if (allowed.find(c) == std::string::npos) return false;
  return true;
}

void check(bool got, bool want, const char* rule, const std::string& input) {
  if (got == want) return;
  std::fprintf(stderr, "%s rule %s an input the reference %s (%zu bytes)\n", rule, got ? "accepted" : "refused",
               want ? "accepts" : "refuses", input.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  check(orvanta::rules::path_ok(s), reference_path(s), "path", s);
  check(orvanta::rules::recording_path_ok(s), reference_recording_path(s), "recording path", s);
  check(orvanta::rules::workspace_ok(s), reference_workspace(s), "workspace", s);
  return 0;
}
