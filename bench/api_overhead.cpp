// Per-call overhead of `api` through the command table, against a direct
// libcurl request (one easy handle, reused) to the same local server.
// Goal: median overhead below 1 ms.
//
// Then the cost of a new connection (TCP and TLS handshake on every call, the
// server closes each connection after its reply) with the program's embedded
// root list against a store of the test CA alone.
// Goal: within 2 ms of the one-root store.
//
// The client trusts the embedded roots plus the test CA, as the app would.
//
// The stand-in server (node) refuses the ~1035th stream of an HTTP/2
// connection, so a run stays well below that many requests per connection.
#include <curl/curl.h>

#include <cstdio>
#include <stdexcept>

#include "bench_util.h"
#include "lib/proxy.h"
#include "service_process.h"

using namespace orvanta;
using namespace orvanta::bench;

namespace {

size_t sink(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// The test service's configuration, trusting the embedded roots and the test CA.
Config with_embedded_roots(const testing::ApiService& service, int port) {
  Config config = service.config(port);
  config.trusted_roots_pem = default_config().trusted_roots_pem + "\n" + service.ca_pem;
  return config;
}

void run(const char* protocol, int port, const testing::ApiService& service) {
  Config config = with_embedded_roots(service, port);
  auto shared = std::make_shared<SharedClient>(config);
  CommandTable table;
  add_proxy_commands(table, shared);
  const json args = {{"req", {{"method", "GET"}, {"path", "/api/status/200?body=ok"}, {"workspace", "acme"}}}};

  CURL* e = curl_easy_init();
  std::string url = config.api_base + "/api/status/200?body=ok";
  curl_blob roots{config.trusted_roots_pem.data(), config.trusted_roots_pem.size(), CURL_BLOB_NOCOPY};
  curl_slist* resolve = curl_slist_append(nullptr, config.resolve[0].c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Origin: https://acme.orvanta.app");
  headers = curl_slist_append(headers, "Accept: application/json");
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);

  const int warmup = 50, rounds = 500;
  std::vector<double> through_table, direct;
  for (int i = 0; i < warmup + rounds; ++i) {
    // Alternate the two so that both see the same machine load.
    auto t = Clock::now();
    Reply r = call(table, "api", args);
    double a = ms_since(t);
    if (r.error || r.bytes) {
      throw std::runtime_error("api failed at call " + std::to_string(i) + ": " + r.error.value_or(""));
    }
    body.clear();
    t = Clock::now();
    CURLcode code = curl_easy_perform(e);
    double b = ms_since(t);
    if (code != CURLE_OK) {
      throw std::runtime_error(std::string("direct request failed: ") + curl_easy_strerror(code));
    }
    if (i >= warmup) {
      through_table.push_back(a);
      direct.push_back(b);
    }
  }
  curl_easy_cleanup(e);
  curl_slist_free_all(resolve);
  curl_slist_free_all(headers);

  double ma = median(through_table), mb = median(direct);
  std::printf("%-9s api median %.3f ms, direct libcurl median %.3f ms, overhead %.3f ms (goal < 1 ms: %s)\n",
              protocol, ma, mb, ma - mb, ma - mb < 1.0 ? "met" : "MISSED");
}

void new_connections(const char* protocol, int port, const testing::ApiService& service) {
  Config embedded = with_embedded_roots(service, port);
  Config one_root = service.config(port);
  auto a = std::make_shared<SharedClient>(embedded), b = std::make_shared<SharedClient>(one_root);
  CommandTable ta, tb;
  add_proxy_commands(ta, a);
  add_proxy_commands(tb, b);
  const json args = {{"req", {{"method", "GET"}, {"path", "/api/closing"}, {"workspace", "acme"}}}};
  const int warmup = 10, rounds = 200;
  std::vector<double> full, one;
  for (int i = 0; i < warmup + rounds; ++i) {
    for (auto [table, out] : {std::pair{&ta, &full}, std::pair{&tb, &one}}) {
      auto t = Clock::now();
      Reply r = call(*table, "api", args);
      double ms = ms_since(t);
      if (r.error || r.bytes) throw std::runtime_error("api failed: " + r.error.value_or(""));
      if (i >= warmup) out->push_back(ms);
    }
  }
  double mf = median(full), mo = median(one);
  std::printf("%-9s new connection per call: embedded roots (%zu bytes PEM) median %.3f ms, one root %.3f ms, "
              "difference %.3f ms (goal <= 2 ms: %s)\n",
              protocol, embedded.trusted_roots_pem.size(), mf, mo, mf - mo, mf - mo <= 2.0 ? "met" : "MISSED");
}

}  // namespace

// Failures throw, so that the service and its directory are cleaned up.
int main() try {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testing::ApiService service;
  std::printf("api per-call overhead, %d calls each, medians\n", 500);
  run("HTTP/2", service.h2, service);
  run("HTTP/1.1", service.h1, service);
  std::printf("new connection on every call, %d calls each, medians\n", 200);
  new_connections("HTTP/2", service.h2, service);
  new_connections("HTTP/1.1", service.h1, service);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
