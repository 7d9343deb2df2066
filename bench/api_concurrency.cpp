// 500 `api` calls at once to a server that answers each after 500 ms.
// Goal: all replies within 1.2 x 500 ms of the first call.
//
// "cold": the burst is the client's first use, so it also pays for opening its
// connections. "warm": one request went before (as in the app, where the
// session check and sign-in come first), so the burst finds an open connection
// whose HTTP/2 settings are known.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "bench_util.h"
#include "lib/proxy.h"
#include "service_process.h"

using namespace orvanta;
using namespace orvanta::bench;

namespace {

std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

void run(const char* protocol, int port, bool warm, const testing::ApiService& service) {
  constexpr int kCalls = 500;
  constexpr double kDelayMs = 500;
  // The embedded root list plus the test CA, as the app's client would hold.
  Config config = service.config(port);
  config.trusted_roots_pem = default_config().trusted_roots_pem + "\n" + service.ca_pem;
  auto shared = std::make_shared<SharedClient>(config);
  CommandTable table;
  add_proxy_commands(table, shared);
  const json args = {{"req", {{"method", "GET"}, {"path", "/api/slow/500"}, {"workspace", "acme"}}}};
  if (warm) call(table, "api", {{"req", {{"method", "GET"}, {"path", "/api/first"}, {"workspace", "acme"}}}});

  const std::size_t connections_before = lines(service.connection_log());
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, failed = 0;
  std::vector<double> finished;
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    table.dispatch("api", args, [&](Reply r) {
      std::lock_guard<std::mutex> lock(mu);
      finished.push_back(ms_since(start));
      if (r.error || r.bytes || r.value.at("status") != 200) ++failed;
      ++done;
      cv.notify_one();
    });
  }
  double dispatched = ms_since(start);
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done == kCalls; });
  double last = *std::max_element(finished.begin(), finished.end());
  std::string log = service.connection_log();
  std::size_t connections = lines(log) - connections_before;
  std::size_t h1_connections = 0;  // of those, how many negotiated HTTP/1.1
  for (std::size_t at = 0, n = 0; (at = log.find('\n', at)) != std::string::npos; ++at, ++n) {
    std::size_t start = log.rfind('\n', at - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string_view line(log.data() + start, at - start);
    if (n >= connections_before && line.size() >= 8 && line.substr(line.size() - 8) == "http/1.1") ++h1_connections;
  }
  std::printf("%-9s %-5s dispatched in %.1f ms; replies: first %.1f ms, median %.1f ms, last %.1f ms; "
              "last/500 ms = %.3f (goal <= 1.2: %s); failures %d; new connections %zu (HTTP/1.1 %zu)\n",
              protocol, warm ? "warm" : "cold", dispatched, *std::min_element(finished.begin(), finished.end()),
              median(finished), last, last / kDelayMs, last / kDelayMs <= 1.2 ? "met" : "MISSED", failed,
              connections, h1_connections);
}

}  // namespace

int main() {
  testing::ApiService service;
  std::printf("500 concurrent api calls, each answered after 500 ms (a fresh client each run)\n");
  for (bool warm : {false, true}) {
    run("HTTP/2", service.h2, warm, service);
    run("HTTP/1.1", service.h1, warm, service);
  }
  return 0;
}
