// The `recording` command against the stand-in service.
#include "proxy_test_support.h"

using namespace orvanta;
using namespace orvanta::testing;

namespace {

// 200 × 1,048,576 bytes: a reply of exactly this size is accepted, and one byte more is refused.
constexpr std::size_t kCap = 209'715'200;

// Builds the flat argument object the `recording` command expects, with "tok" and "acme" as
// defaults so that each test names only the field it varies.
json recording(const std::string& path, const std::string& token = "tok", const std::string& workspace = "acme") {
  return {{"workspace", workspace}, {"token", token}, {"path", path}};
}

// On a non-bytes reply, this records a non-fatal failure carrying the error text and returns "",
// so the caller's own checks still run and report.
std::string bytes_of(const Reply& r) {
  EXPECT_EQ(kind_of(r), "bytes") << error_of(r);
  return r.bytes.value_or("");
}

class RecordingTest : public ServiceTest {};

class RecordingProtocolTest : public ServiceTest, public ::testing::WithParamInterface<Protocol> {
 protected:
  // Follows the parameter's member pointer to the running service's h2 or h1 port.
  int port() { return service().*GetParam().port; }
};

}  // namespace

// An empty error means the path is accepted and must reach the service unchanged, percent-encoding
// included. The last case is wrong on both path and workspace and yields "bad path", so the path
// rule is applied first.
TEST_F(RecordingTest, PathAndWorkspaceRules) {
  struct Case {
    std::string path, workspace, error;
  } cases[] = {
      {"/api/recordings/", "acme", ""},
      {"/api/recordings/proxy-by-name?file=2024%2F05%2Fcall%201.wav", "acme", ""},
      {"/api/recordings", "acme", "bad path"},
      {"/api/recording/x", "acme", "bad path"},  // `api` would take it
      {"/API/recordings/x", "acme", "bad path"},
      {"/login", "acme", "bad path"},
      {"", "acme", "bad path"},
      {"/api/recordings/x?file=a b", "acme", "bad path"},
      {"/api/recordings/x?u=https://elsewhere", "acme", "bad path"},
      {"/api/recordings/a%2Fb", "acme", "bad path"},
      {"/api/recordings/../users", "acme", "bad path"},
      {"/api/recordings/a@b", "acme", "bad path"},
      {"/api/recordings/a\\b", "acme", "bad path"},
      {"/api/recordings/x", "Acme", "bad workspace"},
      {"/api/recordings/x", "", "bad workspace"},
      {"/api/recording/x", "Acme", "bad path"},
  };
  Proxy proxy(service().config(service().h2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.workspace);
    Reply r = call(proxy.table, "recording", recording(c.path, "tok", c.workspace));
    if (c.error.empty()) {
      EXPECT_EQ(parse_echo(bytes_of(r)).url, c.path);
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  // Every refused case uses a path other than the accepted ones, so finding none of them in the
  // log shows that refused requests were never sent.
  EXPECT_EQ(service().request_log().find("/api/recordings/x"), std::string::npos);
}

// A GET with the tenant origin and the token, always; no Accept of its own.
TEST_P(RecordingProtocolTest, Request) {
  Proxy proxy(service().config(port()));
  Seen s = parse_echo(bytes_of(call(proxy.table, "recording", recording("/api/recordings/echo", "eyJ.tok-1"))));
  EXPECT_EQ(s.version, GetParam().version);
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(s.one("authorization"), "Bearer eyJ.tok-1");
  EXPECT_EQ(s.one("origin"), "https://acme.orvanta.app");
  EXPECT_EQ(s.one("accept"), "*/*");
  EXPECT_EQ(s.one("user-agent"), "Orvanta-App/1.0.0");
  // names() drops pseudo-headers and host, so this set equality shows these four are the only
  // ordinary headers sent.
  EXPECT_EQ(s.names(), (std::set<std::string>{"authorization", "origin", "accept", "user-agent"}));
}

// An empty token still goes out as "Bearer " (HTTP/1.1 here: an HTTP/2 peer may
// drop a field value that ends in a space, as node's does).
TEST_F(RecordingTest, EmptyTokenIsStillSent) {
  Proxy proxy(service().config(service().h1));
  Seen s = parse_echo(bytes_of(call(proxy.table, "recording", recording("/api/recordings/echo", ""))));
  // On HTTP/1.1 the server may trim the trailing space, so both "Bearer" and "Bearer " (size 6 or
  // 7) pass.
  ASSERT_TRUE(s.one("authorization"));
  EXPECT_EQ(s.one("authorization")->substr(0, 6), "Bearer");
  EXPECT_LE(s.one("authorization")->size(), 7u);
}

TEST_F(RecordingTest, TokenThatCannotBeAHeader) {
  Proxy proxy(service().config(service().h2));
  // A CR/LF inside the token cannot form a header value, so the call fails as "network". The next
  // line shows the request never reached the service.
  EXPECT_EQ(error_of(call(proxy.table, "recording", recording("/api/recordings/unsent", "a\r\nX: y"))), "network");
  EXPECT_EQ(service().request_log().find("/api/recordings/unsent"), std::string::npos);
}

TEST_P(RecordingProtocolTest, RedirectAndEmptyBody) {
  Proxy proxy(service().config(port()));
  // The length-taking constructor keeps the embedded NUL bytes; the body must arrive byte-for-byte
  // after the redirect is followed.
  EXPECT_EQ(bytes_of(call(proxy.table, "recording", recording("/api/recordings/redirect"))),
            std::string("RIFF\x00\xff\x80\n\r\x00", 10));
  Reply empty = call(proxy.table, "recording", recording("/api/recordings/empty"));
  EXPECT_EQ(kind_of(empty), "bytes");
  // value_or("?") tells an empty bytes payload apart from a missing one.
  EXPECT_EQ(empty.bytes.value_or("?"), "");
}

// A status outside 2xx fails at the head: the service never sends the body it
// announces, so reading it would end in a time-out.
TEST_P(RecordingProtocolTest, StatusOutside2xxFailsWithoutReadingTheBody) {
  Config config = service().config(port());
  // Bounds each call, so a stalled body read would show up as a time-out instead of the expected
  // "http N".
  config.recording_timeout_ms = 5000;
  Proxy proxy(config);
  for (int status : {404, 401, 500, 300, 403}) {
    EXPECT_EQ(error_of(call(proxy.table, "recording", recording("/api/recordings/status/" + std::to_string(status)))),
              "http " + std::to_string(status));
  }
}

// The 200 MiB cap, with and without a Content-Length, held while the body
// streams in; the bytes arrive intact.
TEST_P(RecordingProtocolTest, SizeCap) {
  struct Case {
    std::size_t size;
    bool chunked;
    std::string error;
  } cases[] = {
      {kCap, false, ""},
      {kCap + 1, false, "too large"},
      {kCap, true, ""},
      {kCap + 1, true, "too large"},
  };
  Proxy proxy(service().config(port()));
  for (const auto& c : cases) {
    // For example, kCap + 1 with chunked gives "/api/recordings/size/209715201?chunked=1". With no
    // Content-Length to refuse up front, the cap must trip while streaming.
    std::string path = "/api/recordings/size/" + std::to_string(c.size) + (c.chunked ? "?chunked=1" : "");
    SCOPED_TRACE(path);
    Reply r = call(proxy.table, "recording", recording(path));
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error);
      continue;
    }
    ASSERT_EQ(kind_of(r), "bytes") << error_of(r);
    ASSERT_EQ(r.bytes->size(), c.size);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < r.bytes->size(); ++i)
      if (static_cast<unsigned char>((*r.bytes)[i]) != i % 251) ++bad;
    EXPECT_EQ(bad, 0u);
  }
}

// The recording has its own whole-request time-out; `api` keeps the shorter one.
TEST_F(RecordingTest, TimeOuts) {
  struct Case {
    const char* name;
    std::string command;
    int port;
    std::string path;
    std::string error;  // "" when it completes
  } cases[] = {
      {"recording outlasts the api time-out", "recording", service().h2, "/api/recordings/slow/1200", ""},
      {"api with the same server", "api", service().h2, "/api/slow/1200", "timeout"},
      {"no head within the recording time-out", "recording", service().h2, "/api/recordings/slow/8000", "timeout"},
      {"server never speaks TLS", "recording", service().silent, "/api/recordings/x", "timeout"},
      {"body stalls", "recording", service().h2, "/api/recordings/stall", "network"},
      {"body stalls (HTTP/1.1)", "recording", service().h1, "/api/recordings/stall", "network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The slow paths sit on either side of these limits: 1200 is above the 600 request limit but
    // below the 3000 recording limit, while 8000 is above both. The silent port never completes
    // the handshake, so only a time-out can end it.
    Config config = service().config(c.port);
    config.connect_timeout_ms = 700;
    config.request_timeout_ms = 600;
    config.recording_timeout_ms = 3000;
    Proxy proxy(config);
    // `api` takes its request nested under "req" with method, path and workspace, unlike the flat
    // `recording` arguments.
    json args = c.command == "api" ? json{{"req", {{"method", "GET"}, {"path", c.path}, {"workspace", "acme"}}}}
                                   : recording(c.path);
    Reply r = call(proxy.table, c.command, args);
    EXPECT_EQ(error_of(r), c.error);
  }
}

// The bridge checks workspace, token and path in that order, each a string.
TEST(RecordingArguments, Refused) {
  // Builds the full refusal text the bridge reports for one key.
  auto err = [](const std::string& key, const std::string& detail) {
    return "invalid args `" + key + "` for command `recording`: " + detail;
  };
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::object(), err("workspace", "command recording missing required key workspace")},
      {{{"token", "t"}, {"path", "/api/recordings/x"}}, err("workspace", "command recording missing required key workspace")},
      {{{"workspace", "acme"}, {"path", "/api/recordings/x"}}, err("token", "command recording missing required key token")},
      {{{"workspace", "acme"}, {"token", "t"}}, err("path", "command recording missing required key path")},
      {{{"workspace", "acme"}, {"token", nullptr}, {"path", 1}}, err("token", "invalid type: null, expected a string")},
      {{{"workspace", 7}, {"token", nullptr}, {"path", 1}}, err("workspace", "invalid type: a number, expected a string")},
      {{{"workspace", "acme"}, {"token", "t"}, {"path", json::array()}}, err("path", "invalid type: an array, expected a string")},
  };
  // A default Config is enough because every case is refused before any request is made; this
  // plain TEST needs no running service.
  Proxy proxy(Config{});
  for (const auto& c : cases) EXPECT_EQ(error_of(call(proxy.table, "recording", c.args)), c.error) << c.args.dump();
  // Refused arguments must leave the shared client holder with nothing created.
  EXPECT_FALSE(proxy.client->created());
}

// Names each instance after Protocol::name, so the cases appear as h2 and h1.
INSTANTIATE_TEST_SUITE_P(Protocols, RecordingProtocolTest, ::testing::ValuesIn(kProtocols),
                         [](const auto& info) { return std::string(info.param.name); });
