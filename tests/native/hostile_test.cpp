// `api` and `recording` against hostile and careless servers (tests/services/
// hostile.mjs), over HTTP/1.1 and HTTP/2: every malformed, oversized, slow or
// broken reply ends the call with its error text; the process survives, and
// neither its address space nor its resident memory grows by more than the
// recording cap plus a little, whatever lengths the replies announce.
#include <sys/resource.h>

#include <fstream>

#include "proxy_test_support.h"

using namespace orvanta;
using namespace orvanta::testing;

namespace {

constexpr std::size_t kCap = 209'715'200;
constexpr std::size_t kSlack = 256u << 20;

// A field of /proc/self/status, in bytes ("VmSize", "VmHWM", "VmRSS").
std::size_t proc_status(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class HostileTest : public ServiceTest {};

}  // namespace

TEST_F(HostileTest, EveryBrokenReplyEndsInItsErrorText) {
  struct Case {
    const char* name;
    std::string api, recording;  // the error texts
  } cases[] = {
      {"huge-length", "network", "too large"},
      {"huge-length-8g", "network", "too large"},
      {"negative-length", "network", "network"},
      {"duplicate-length", "network", "network"},
      {"conflicting-length", "network", "network"},
      {"list-length", "network", "network"},
      {"broken-chunked", "network", "network"},
      {"not-http", "network", "network"},
      {"huge-head", "network", "network"},
      {"drip", "network", "network"},
      {"cut-short", "network", "network"},
      {"reset", "network", "network"},
      {"goaway", "network", "network"},
      {"rst-stream", "network", "network"},
      {"redirect-loop", "network", "network"},
      {"to-cleartext", "network", "network"},
  };
  // Warm up what the process keeps anyway (a client, its thread), then bound the
  // address space: a reservation sized from an announced length fails at once
  // instead of passing unnoticed. The sanitizer's own mappings make the limit
  // meaningless there; the resident-memory bound below still holds.
  {
    Proxy warm(service().config(service().h2));
    ASSERT_EQ(error_of(call(warm.table, "api", {{"req", {{"method", "GET"}, {"path", "/api/warm"}, {"workspace", "acme"}}}})), "");
  }
  rlimit saved{};
  getrlimit(RLIMIT_AS, &saved);
  if (!kSanitized) {
    rlimit bound = saved;
    bound.rlim_cur = proc_status("VmSize") + kCap + kSlack;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &bound), 0);
  }
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the resident peak
  const std::size_t resident_before = proc_status("VmRSS");

  for (const auto& c : cases) {
    for (const char* protocol : {"h1", "h2"}) {
      auto ports = service().hostile.at(c.name);
      if (!ports.count(protocol)) continue;
      Config config = service().config(ports.at(protocol));
      // Short time-outs: a drip ends after three seconds, with room for the
      // response head to arrive first on a busy machine.
      config.connect_timeout_ms = 2000;
      config.request_timeout_ms = 3000;
      config.recording_timeout_ms = 3000;
      SCOPED_TRACE(std::string(c.name) + " over " + protocol);
      // Each command on a client of its own: a connection the first one left
      // behind (an HTTP/2 server still pushing its 8 MB head, say) must not
      // decide the second one's outcome.
      Proxy for_api(config), for_recording(config);
      EXPECT_EQ(error_of(call(for_api.table, "api", {{"req", {{"method", "GET"}, {"path", "/api/x"}, {"workspace", "acme"}}}})),
                c.api);
      EXPECT_EQ(error_of(call(for_recording.table, "recording",
                              {{"workspace", "acme"}, {"token", "t"}, {"path", "/api/recordings/x"}})),
                c.recording);
    }
  }

  const std::size_t resident_peak = proc_status("VmHWM");
  setrlimit(RLIMIT_AS, &saved);
  EXPECT_LE(resident_peak, resident_before + kCap + kSlack);
  // Nothing ever reached the cleartext address a redirect pointed at.
  EXPECT_EQ(service().cleartext_log(), "");
  // And the service's ordinary replies still come through.
  Proxy after(service().config(service().h1));
  EXPECT_EQ(error_of(call(after.table, "api", {{"req", {{"method", "GET"}, {"path", "/api/after"}, {"workspace", "acme"}}}})), "");
}
