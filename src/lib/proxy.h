// The backend request proxy: the process's one HTTP client (libcurl's multi
// interface on one worker thread) and the `api` command built on it. The
// `recording` command (recording.cpp) shares the client.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/bridge.h"
#include "lib/config.h"

namespace orvanta {

inline constexpr const char* kUserAgent = "Orvanta-App/1.0.0";

struct HttpRequest {
  std::string method;                // GET, POST, PUT, PATCH or DELETE
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines, in order
  std::optional<std::string> body;   // nothing: no body at all
  long timeout_ms = 0;               // whole request; 0 keeps the client's default
  // Stop at the response head when the final status is outside 200..299,
  // without reading the body.
  bool only_2xx = false;
  // The largest body accepted; a longer one stops the transfer as it arrives.
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
};

// A response whose body was read in full.
struct HttpResponse {
  long status = 0;
  std::string body;
};

// What became of a request: its response, or the text of its failure:
// "timeout" (no response head arrived in time), "http {status}" (only_2xx and
// the final status was outside 200..299), "too large" (the body exceeded
// max_body), or "network" (no response for any other reason, or the body failed).
using HttpResult = Result<HttpResponse>;

// Requests share one connection pool and run side by side on one worker thread;
// `done` is called on that thread, exactly once per request.
class HttpClient {
 public:
  // Fails with "http client" only when the system is out of resources (memory,
  // descriptors, threads) to make one.
  static Result<std::unique_ptr<HttpClient>> make(const Config& config);
  ~HttpClient();  // fails requests still in flight with "network"
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void start(HttpRequest request, std::function<void(HttpResult)> done);

 private:
  HttpClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The client as the commands see it: made by the first request that passed its
// checks, then kept as long as the commands live (the life of the process in the
// shipped program).
class SharedClient {
 public:
  explicit SharedClient(Config config) : config_(std::move(config)) {}
  // The client, made on the first call that finds none; it fails as
  // HttpClient::make does, and the next call tries again.
  Result<HttpClient*> get();
  bool created() const;
  const Config& config() const { return config_; }

 private:
  Config config_;
  std::mutex mu_;
  std::unique_ptr<HttpClient> client_;
  std::atomic<bool> created_{false};
};

// Registers `api` and `recording` on a client holder of their own: the
// program's assembly (main.cpp) hands this to the shell.
void add_proxy_commands(CommandTable& table, const Config& config);
// The same on a given client holder (tests and benchmarks keep a handle to it).
void add_proxy_commands(CommandTable& table, std::shared_ptr<SharedClient> client);

// The argument check of `api`'s `req`: fails with the detail of what is wrong.
Result<> check_api_request(const json& req);

// The two command bodies, run after the bridge checked the arguments.
void run_api(SharedClient& client, const json& req, Respond respond);
void run_recording(SharedClient& client, const std::string& workspace, const std::string& token,
                   const std::string& path, Respond respond);

// "https://" + workspace + "." + service domain.
std::string tenant_origin(const Config& config, const std::string& workspace);

// Whether `v` can be carried in a header field: no control character but tab.
bool header_value_ok(std::string_view v);

// application/x-www-form-urlencoded as the WHATWG URL Standard serialises it.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace orvanta
