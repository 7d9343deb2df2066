// Peak memory of the process while a 200 MiB recording arrives through the
// `recording` command and reaches its reply. Goal: peak resident memory of the
// whole process at most 1.3 x the body size.
#include <cstdio>
#include <stdexcept>
#include <fstream>

#include "bench_util.h"
#include "lib/proxy.h"
#include "service_process.h"

using namespace orvanta;
using namespace orvanta::bench;

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

void run(const char* name, const std::string& path, std::size_t size, const testing::ApiService& service) {
  auto shared = std::make_shared<SharedClient>(service.config(service.h2));
  CommandTable table;
  add_proxy_commands(table, shared);
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak (VmHWM)
  long before = status_kib("VmRSS:");
  auto t = Clock::now();
  Reply r = call(table, "recording", {{"workspace", "acme"}, {"token", "t"}, {"path", path}});
  double ms = ms_since(t);
  long peak = status_kib("VmHWM:");
  if (!r.bytes || r.bytes->size() != size) {
    throw std::runtime_error(std::string(name) + ": recording failed: " + r.error.value_or(""));
  }
  double ratio = peak * 1024.0 / static_cast<double>(size);
  std::printf("%-22s %zu bytes in %.0f ms; resident before %.1f MiB, peak %.1f MiB; peak/body = %.3f "
              "(goal <= 1.3: %s)\n",
              name, size, ms, before / 1024.0, peak / 1024.0, ratio, ratio <= 1.3 ? "met" : "MISSED");
}

}  // namespace

// Failures throw, so that the service and its directory are cleaned up.
int main() try {
  constexpr std::size_t kSize = 200u << 20;
  testing::ApiService service;
  std::printf("200 MiB recording over HTTP/2, peak resident memory of this process\n");
  run("with Content-Length", "/api/recordings/size/" + std::to_string(kSize), kSize, service);
  run("without Content-Length", "/api/recordings/size/" + std::to_string(kSize) + "?chunked=1", kSize, service);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
