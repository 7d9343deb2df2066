// Shared by the request proxy and recording tests: the stand-in service, a
// command table on a client holder, and a blocking call through the table.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>
#include <vector>
#include <future>
#include <memory>
#include <string>

#include "../services/service_process.h"
#include "lib/bridge.h"
#include "lib/proxy.h"
#include "reply_support.h"

namespace orvanta::testing {

// The network tests run only inside the private namespace of tests/run-suites.sh.
inline bool in_test_namespace() { return std::getenv("ORVANTA_IN_NETNS") != nullptr; }

// Keeps the machine's proxy settings (if any) out of this test process.
inline void clear_proxy_environment() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                        "no_proxy", "NO_PROXY"})
    unsetenv(v);
}

// A command table with `api` and `recording` on its own client holder.
struct Proxy {
  explicit Proxy(Config config) : client(std::make_shared<SharedClient>(std::move(config))) {
    add_proxy_commands(table, client);
  }
  CommandTable table;
  std::shared_ptr<SharedClient> client;
};

// Starts one call; get() waits for its reply.
class Pending {
 public:
  Pending(const CommandTable& table, const std::string& cmd, const json& args) {
    auto p = std::make_shared<std::promise<Reply>>();
    future_ = p->get_future();
    table.dispatch(cmd, args, [p](Reply r) { p->set_value(std::move(r)); });
  }
  Reply get(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (future_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no reply within " << limit.count() << " s";
      return fail("<no reply>");
    }
    return future_.get();
  }
  bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  std::future<Reply> future_;
};

inline Reply call(const CommandTable& table, const std::string& cmd, const json& args) {
  return Pending(table, cmd, args).get();
}

// What the service saw, from its echo reply.
struct Seen {
  std::string method, url, version, body;
  int peer = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> v;
    for (const auto& [n, val] : headers)
      if (n == name) v.push_back(val);
    return v;
  }
  std::optional<std::string> one(const std::string& name) const {
    auto v = all(name);
    if (v.size() != 1) return std::nullopt;
    return v[0];
  }
  // The ordinary header names, without HTTP/2 pseudo-headers and the host.
  std::set<std::string> names() const {
    std::set<std::string> s;
    for (const auto& [n, v] : headers)
      if (n[0] != ':' && n != "host") s.insert(n);
    return s;
  }
};

inline Seen parse_echo(const std::string& text) {
  Seen s;
  json e = json::parse(text);
  s.method = e.at("method");
  s.url = e.at("url");
  s.version = e.at("version");
  s.peer = e.at("peer");
  const std::string hex = e.at("body");
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    s.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  for (const auto& h : e.at("headers")) {
    std::string n = h[0];
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s.headers.emplace_back(n, h[1].get<std::string>());
  }
  return s;
}

// Each protocol the service speaks: the port and the version the echo reports.
struct Protocol {
  const char* name;
  int ApiService::*port;
  const char* version;
};
inline void PrintTo(const Protocol& p, std::ostream* os) { *os << p.name; }
inline const Protocol kProtocols[] = {{"h2", &ApiService::h2, "2.0"}, {"h1", &ApiService::h1, "1.1"}};

// Starts the stand-in service once per test suite (each suite runs in its own
// process under ctest, all suites in one under the sanitizer run).
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!in_test_namespace()) return;
    clear_proxy_environment();
    service_ = new ApiService();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (!service_) GTEST_SKIP() << "network tests run inside tests/run-suites.sh";
  }
  static ApiService& service() { return *service_; }

 private:
  static inline ApiService* service_ = nullptr;
};

}  // namespace orvanta::testing
