// Shared by the request proxy and recording tests: the stand-in service, a
// command table on a client holder, and a blocking call through the table.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "../services/service_process.h"
#include "bridge.h"
#include "proxy.h"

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
      return Reply::fail("<no reply>");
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

// The error text of a reply, or "" when it succeeded.
inline std::string error_of(const Reply& r) { return r.kind == Reply::Kind::Error ? r.error : ""; }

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
