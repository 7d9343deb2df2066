// The `api` command against the stand-in service (tests/services/api-server.mjs)
// over HTTP/2 and HTTP/1.1, reached through the configuration's roots and host
// resolution.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "proxy_test_support.h"

using namespace orvanta;
using namespace orvanta::testing;
using namespace std::chrono_literals;

namespace {

json request(const std::string& method, const std::string& path, const std::string& workspace = "acme") {
  return {{"method", method}, {"path", path}, {"workspace", workspace}};
}

// The `api` command takes its request under the single key "req". MalformedRequestRecords shows
// what the bridge answers when that key is missing or holds the wrong type.
json api_args(json req) { return {{"req", std::move(req)}}; }

// Turns a reply into what the service reported seeing. It expects a reply of kind "json" with
// status 200, then parses the body as the service's echo. For any other kind both expectations
// fail, but an empty Seen is still returned, so the caller's own checks fail instead of at()
// throwing.
Seen seen(const Reply& r) {
  EXPECT_EQ(kind_of(r), "json") << error_of(r);
  // Guard before `at("status")`: an error reply has no such member, and at() would throw.
  if (kind_of(r) != "json") return {};
  EXPECT_EQ(r.value.at("status"), 200);
  return parse_echo(r.value.at("body").get<std::string>());
}

// A loopback port where nothing listens: connections are refused at once.
int closed_port() {
  // Binding to port 0 lets the kernel choose a free loopback port, and getsockname reads back
  // which one. Closing the socket without ever calling listen leaves that port with nothing behind
  // it, so a connection there is refused at once rather than hanging.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Fixture for the cases that pick their ports themselves or only need the HTTP/2 one; the service
// comes from ServiceTest.
class ApiTest : public ServiceTest {};

// Parameterised over kProtocols, so each TEST_P below runs once per protocol.
class ApiProtocolTest : public ServiceTest, public ::testing::WithParamInterface<Protocol> {
 protected:
  // GetParam().port is a pointer to a member of the service object. `.*` reads that member, for
  // example the h2 or h1 port, from the running service.
  int port() { return service().*GetParam().port; }
};

}  // namespace

// Accepted paths must reach the service exactly as written: the echoed url equals the input, so
// "/api/./x" is not collapsed to "/api/x". Rejected paths must yield "bad path".
TEST_F(ApiTest, PathRule) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/login", true},
      {"/login?next=/api/x", true},
      {"/api/", true},
      {"/api/agents/7/sip-config", true},
      {"/api/calls?q=a%20b&from=2024-01-01", true},  // "%" in the query
      {"/api/./x", true},                             // sent as written, not normalised
      {"/api/x?a=!$&'()*+,;=:~", true},
      {"/login/", false},
      {"/logins", false},
      {"/Login", false},
      {"/api", false},
      {"/apix/", false},
      {"api/x", false},
      {"", false},
      {"/login%20", false},
      {"/api/a%2Fb", false},  // an encoded path segment
      {"/api/x?next=https://elsewhere", false},
      {"/api//x", false},
      {"/api/a..b", false},
      {"/api/../x", false},
      {"/api/x?q=..", false},
      {"/api/a b", false},
      {"/api/a\tb", false},
      {"/api/a\nb", false},
      {"/api/\x7f", false},
      {"/api/caf\xc3\xa9", false},
      {"/api/a@b", false},
      {"/api/x?u=a@b", false},
      {"/api/a\\b", false},
  };
  Proxy proxy(service().config(service().h2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Method and workspace are fixed at "GET" and "acme", so only the path can break the rule.
    Reply r = call(proxy.table, "api", api_args(request("GET", c.path)));
    if (c.ok) {
      EXPECT_EQ(seen(r).url, c.path);
    } else {
      EXPECT_EQ(error_of(r), "bad path");
    }
  }
}

// The 63- and 64-character cases bound the label length. Inside it, only lowercase letters, digits
// and inner hyphens pass, and repeated inner hyphens ("a--b") are allowed.
TEST_F(ApiTest, WorkspaceRule) {
  struct Case {
    std::string workspace;
    bool ok;
  } cases[] = {
      {"acme", true},   {"a", true},     {"7", true},      {"a-b", true},   {"a--b", true},
      {std::string(63, 'x'), true},      {"", false},      {std::string(64, 'x'), false},
      {"-a", false},    {"a-", false},   {"-", false},     {"Acme", false}, {"a.b", false},
      {"a_b", false},   {"a b", false},  {"a/b", false},   {"a:1", false},  {"a@b", false},
      {"\xc3\xa9", false},
  };
  Proxy proxy(service().config(service().h2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace);
    Reply r = call(proxy.table, "api", api_args(request("GET", "/api/who", c.workspace)));
    if (c.ok) {
      EXPECT_EQ(seen(r).one("origin"), "https://" + c.workspace + ".orvanta.app");
    } else {
      EXPECT_EQ(error_of(r), "bad workspace");
    }
  }
}

// The method, and which rule answers first when several are broken.
TEST_F(ApiTest, MethodRuleAndOrder) {
  // The last three cases fix the order of the checks. "get" with "/nope" gives "bad path", so the
  // path is checked before the method. "get" with "ACME" gives "bad workspace", so the workspace
  // is checked before the method. "GET", "/nope", "ACME" gives "bad path", so the path is checked
  // before the workspace.
  struct Case {
    std::string method, path, workspace, error;
  } cases[] = {
      {"GET", "/api/m", "acme", ""},
      {"POST", "/api/m", "acme", ""},
      {"PUT", "/api/m", "acme", ""},
      {"PATCH", "/api/m", "acme", ""},
      {"DELETE", "/api/m", "acme", ""},
      {"get", "/api/m", "acme", "bad method"},
      {"Post", "/api/m", "acme", "bad method"},
      {"HEAD", "/api/m", "acme", "bad method"},
      {"OPTIONS", "/api/m", "acme", "bad method"},
      {"CONNECT", "/api/m", "acme", "bad method"},
      {"GET ", "/api/m", "acme", "bad method"},
      {"", "/api/m", "acme", "bad method"},
      {"get", "/nope", "acme", "bad path"},
      {"get", "/api/m", "ACME", "bad workspace"},
      {"GET", "/nope", "ACME", "bad path"},
  };
  Proxy proxy(service().config(service().h2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.workspace);
    Reply r = call(proxy.table, "api", api_args(request(c.method, c.path, c.workspace)));
    if (c.error.empty()) {
      EXPECT_EQ(seen(r).method, c.method);
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  // The request log never contains "/nope", so a refused request is stopped before anything is
  // sent.
  EXPECT_EQ(service().request_log().find("/nope"), std::string::npos);
}

// Bodies and headers, byte for byte as the service received them, for every method.
TEST_P(ApiProtocolTest, BodiesAndHeaders) {
  // Each case runs once with every method. A null form or text is still set on the request, as a
  // JSON null member, so these cases never leave the member out.
  struct Case {
    const char* name;
    json form;  // null: absent
    json text;  // null: absent
    // The exact bytes the service must receive. In the first case a space becomes "+". "@", "&",
    // "=", "+", "/", "~", the control byte and each byte of "é" are percent-encoded (é → %C3%A9).
    // "*-._" pass through unchanged.
    std::string body;
    // nullopt means neither content-type nor content-length may be sent; the header-name set below
    // enforces this.
    std::optional<std::string> content_type;
  } cases[] = {
      {"form",
       json::array({{"email", "a@b.c"}, {"password", "p ss&=+/\xc3\xa9*-._~\x01%"}}),
       nullptr,
       "email=a%40b.c&password=p+ss%26%3D%2B%2F%C3%A9*-._%7E%01%25",
       "application/x-www-form-urlencoded"},
      {"form in order, empty names and values", json::array({{"b", "2"}, {"", ""}, {"a", ""}}), nullptr, "b=2&=&a=",
       "application/x-www-form-urlencoded"},
      {"empty form", json::array(), nullptr, "", "application/x-www-form-urlencoded"},
      {"form wins over json", json::array({{"k", "v"}}), "{\"dropped\":true}", "k=v",
       "application/x-www-form-urlencoded"},
      {"json", nullptr, " {\"a\": [1, 2.50],\n \"\xc3\xa9\":\"\\u00e9\"} ", " {\"a\": [1, 2.50],\n \"\xc3\xa9\":\"\\u00e9\"} ",
       "application/json"},
      {"empty json text", nullptr, "", "", "application/json"},
      {"no body", nullptr, nullptr, "", std::nullopt},
  };
  Proxy proxy(service().config(port()));
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + method);
      json req = request(method, "/api/echo?x=1");
      // In "form wins over json" both members are set and only "k=v" arrives, so the form takes
      // precedence and the JSON text is dropped.
      req["form"] = c.form;
      req["json"] = c.text;
      Seen s = seen(call(proxy.table, "api", api_args(req)));
      // The version the service saw must equal the parameter, so an HTTP/2 run cannot quietly fall
      // back to HTTP/1.1.
      EXPECT_EQ(s.version, GetParam().version);
      EXPECT_EQ(s.method, method);
      EXPECT_EQ(s.url, "/api/echo?x=1");
      EXPECT_EQ(s.body, c.body);
      EXPECT_EQ(s.one("content-type"), c.content_type);
      EXPECT_EQ(s.one("origin"), "https://acme.orvanta.app");
      EXPECT_EQ(s.one("accept"), "application/json");
      EXPECT_EQ(s.one("user-agent"), "Orvanta-App/1.0.0");
      // The header names are compared as a whole set, so any extra header the client adds fails
      // the case. An empty form or empty JSON text still counts as a body: it gets content-type
      // and a content-length of "0".
      std::set<std::string> expected = {"origin", "accept", "user-agent"};
      if (c.content_type) {
        expected.insert("content-type");
        expected.insert("content-length");
        EXPECT_EQ(s.one("content-length"), std::to_string(c.body.size()));
      }
      EXPECT_EQ(s.names(), expected);
    }
  }
}

TEST_P(ApiProtocolTest, Tokens) {
  struct Case {
    const char* name;
    // Absent, null and empty tokens must all leave out Authorization. A non-empty token is sent
    // unchanged after "Bearer ".
    std::optional<json> token;  // nothing: the member is absent
    std::optional<std::string> authorization;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"null", json(nullptr), std::nullopt},
      {"empty", json(""), std::nullopt},
      {"a token", json("eyJ.abc-123_x"), "Bearer eyJ.abc-123_x"},
  };
  Proxy proxy(service().config(port()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json req = request("GET", "/api/token");
    // The member is set only when the case holds a value, so "absent" really omits it, unlike
    // "null".
    if (c.token) req["token"] = *c.token;
    Seen s = seen(call(proxy.table, "api", api_args(req)));
    EXPECT_EQ(s.one("authorization"), c.authorization);
    if (!c.authorization) {
      // all() rather than one(): this proves that no Authorization header of any kind was sent,
      // not merely that there was not exactly one.
      EXPECT_TRUE(s.all("authorization").empty());
    }
  }
}

// A token that cannot be a header value ends in "network" before anything is sent.
TEST_F(ApiTest, TokenThatCannotBeAHeader) {
  Proxy proxy(service().config(service().h2));
  // Each token holds a CR, LF, NUL or DEL byte, none of which may appear in a header value. The
  // first one would add a header line of its own if it were written out raw.
  const std::string tokens[] = {"abc\r\nX-Injected: 1", "abc\n", "a\rb", std::string("a\0b", 3), "a\x7f"};
  int n = 0;
  for (const auto& t : tokens) {
    // A distinct path per token lets the log check below prove that this very request never
    // reached the service.
    std::string path = "/api/unsent/" + std::to_string(n++);
    json req = request("POST", path);
    req["token"] = t;
    req["json"] = "{}";
    EXPECT_EQ(error_of(call(proxy.table, "api", api_args(req))), "network") << path;
    EXPECT_EQ(service().request_log().find(path), std::string::npos) << path;
  }
}

// Any status is a reply record {status, body}, never a failure.
TEST_P(ApiProtocolTest, StatusesAreData) {
  // Statuses 204, 401, 404 and 500 come back as ordinary json replies, with an empty or non-empty
  // body, just like 200.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/api/status/401?body=%7B%22error%22%3A%22expired%22%7D", 401, "{\"error\":\"expired\"}"},
      {"/api/status/204", 204, ""},
      {"/api/status/404?body=missing", 404, "missing"},
      {"/api/status/500?body=oops", 500, "oops"},
      {"/api/status/200", 200, ""},
  };
  Proxy proxy(service().config(port()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = call(proxy.table, "api", api_args(request("GET", c.path)));
    ASSERT_EQ(kind_of(r), "json") << error_of(r);
    // First compared as JSON values, where member order does not matter. The next line then pins
    // the exact text, where it does.
    EXPECT_EQ(r.value, (json{{"status", c.status}, {"body", c.body}}));
    // Compact, with status first, as the page receives it.
    EXPECT_EQ(r.value.dump(), "{\"status\":" + std::to_string(c.status) + ",\"body\":" + json(c.body).dump() + "}");
  }
}

// The body is decoded as UTF-8 whatever charset the response names; each
// maximal invalid subpart becomes one U+FFFD.
TEST_P(ApiProtocolTest, BodyDecodedAsUtf8) {
  // U+FFFD encoded as UTF-8. Each maximal invalid subpart of the input becomes one of these.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    // hex holds the response bytes the service is asked to send; text is the expected decoded
    // body. "e228a1": E2 starts a three-byte sequence, but 28 cannot continue it, so E2 alone is
    // one R, then "(", then the stray A1 is another R. "eda080" (an encoded surrogate) and "c0af"
    // (an overlong form) give one R per byte. "f18080" is a four-byte sequence cut short and gives
    // a single R.
    std::string hex, text;
  } cases[] = {
      {"", ""},
      {"48656c6c6f", "Hello"},
      {"c3a9e282acf09f9982", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82"},
      {"ff", R},
      {"80", R},
      {"fe", R},
      {"c3", R},
      {"61c3", "a" + R},
      {"e282", R},
      {"e228a1", R + "(" + R},
      {"eda080", R + R + R},
      {"f4908080", R + R + R + R},
      {"f5808080", R + R + R + R},
      {"c0af", R + R},
      {"e080af", R + R + R},
      {"f18080", R},
      {"61f1808062", "a" + R + "b"},
      {"f0908080", "\xf0\x90\x80\x80"},
      {"efbfbd", R},
      {"00", std::string(1, '\0')},
  };
  Proxy proxy(service().config(port()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    // The bytes travel hex-encoded in the path, so the test fully controls the raw body the client
    // has to decode.
    Reply r = call(proxy.table, "api", api_args(request("GET", "/api/bytes/" + c.hex)));
    ASSERT_EQ(kind_of(r), "json") << error_of(r);
    EXPECT_EQ(r.value.at("body"), c.text);
  }
}

TEST_P(ApiProtocolTest, RedirectsFollowedUpToTen) {
  Proxy proxy(service().config(port()));
  // A chain of ten redirects still ends at the final 200 "arrived"; one more hop turns the whole
  // call into "network".
  Reply ten = call(proxy.table, "api", api_args(request("GET", "/api/redirect/10")));
  ASSERT_EQ(kind_of(ten), "json") << error_of(ten);
  EXPECT_EQ(ten.value, (json{{"status", 200}, {"body", "arrived"}}));
  EXPECT_EQ(error_of(call(proxy.table, "api", api_args(request("GET", "/api/redirect/11")))), "network");
}

// Following a redirect: 303 makes any method a body-less GET, 301 and 302 make
// a POST one (other methods keep theirs, with their body), 307 and 308 keep
// method and body; a GET carries no header that described the dropped body.
// Credentials stay with their origin; a redirect to http: ends in "network"
// before anything reaches that address.
TEST_P(ApiProtocolTest, RedirectsChangeMethodsAsBrowsersDo) {
  // Each case gives the method sent, the redirect code, and the method and body expected at
  // "/api/echoed". For example, PATCH with 302 keeps PATCH and its JSON body, while POST with 302
  // arrives as a GET with no body.
  struct Case {
    std::string method;
    int code;
    bool form;  // a form body, else a JSON body (none for GET and DELETE)
    std::string then_method;
    bool body_kept;
  } cases[] = {
      {"POST", 301, false, "GET", false},  {"POST", 302, true, "GET", false},
      {"POST", 303, false, "GET", false},  {"PUT", 303, false, "GET", false},
      {"PATCH", 303, false, "GET", false}, {"DELETE", 303, false, "GET", false},
      {"GET", 303, false, "GET", false},   {"PUT", 301, false, "PUT", true},
      {"PATCH", 302, false, "PATCH", true}, {"DELETE", 302, false, "DELETE", false},
      {"POST", 307, true, "POST", true},   {"PUT", 308, false, "PUT", true},
      {"DELETE", 307, false, "DELETE", false},
  };
  Proxy proxy(service().config(port()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.code));
    json req = request(c.method, "/api/goto/" + std::to_string(c.code) + "/echo");
    // Set on every case so the check below shows that the bearer token survives a same-origin
    // redirect.
    req["token"] = "tok";
    std::string body, type;
    // GET and DELETE send no body. That is why the DELETE cases with 302 and 307 expect an empty
    // body even though their method is kept.
    if (c.method != "GET" && c.method != "DELETE") {
      if (c.form) {
        req["form"] = json::array({{"email", "a@b.c"}});
        body = "email=a%40b.c";
        type = "application/x-www-form-urlencoded";
      } else {
        req["json"] = "{\"a\":1}";
        body = "{\"a\":1}";
        type = "application/json";
      }
    }
    Seen s = seen(call(proxy.table, "api", api_args(req)));
    EXPECT_EQ(s.url, "/api/echoed");
    EXPECT_EQ(s.method, c.then_method);
    EXPECT_EQ(s.one("authorization"), "Bearer tok");
    EXPECT_EQ(s.one("origin"), "https://acme.orvanta.app");
    // When the body is dropped, the headers that described it must be dropped too.
    if (c.body_kept) {
      EXPECT_EQ(s.body, body);
      EXPECT_EQ(s.one("content-type"), type);
    } else {
      EXPECT_EQ(s.body, "");
      EXPECT_TRUE(s.all("content-type").empty());
      EXPECT_TRUE(s.all("content-length").empty());
    }
  }

  // To another origin: the bearer token is not carried along.
  json req = request("GET", "/api/goto/307/other-origin");
  req["token"] = "tok";
  Seen other = seen(call(proxy.table, "api", api_args(req)));
  EXPECT_EQ(other.url, "/api/echoed");
  EXPECT_TRUE(other.all("authorization").empty());

  // To http: (the sign-in form, say): nothing is sent there.
  for (int code : {301, 302, 303, 307, 308}) {
    // Each redirect code is tried with a password in a form. Every one must fail, and the
    // cleartext log must stay empty after all five, so the refusal happens before any connection
    // to the http: target.
    json login = request("POST", "/api/goto/" + std::to_string(code) + "/cleartext");
    login["form"] = json::array({{"email", "a@b.c"}, {"password", "secret"}});
    EXPECT_EQ(error_of(call(proxy.table, "api", api_args(login))), "network") << code;
  }
  EXPECT_EQ(service().cleartext_log(), "");
}

// Requests in a row reuse one pooled connection.
TEST_P(ApiProtocolTest, ConnectionsArePooled) {
  Proxy proxy(service().config(port()));
  // peer identifies the connection the service saw. The GET and the following POST must share it,
  // so the second call reused the pooled connection.
  int first = seen(call(proxy.table, "api", api_args(request("GET", "/api/one")))).peer;
  int second = seen(call(proxy.table, "api", api_args(request("POST", "/api/two")))).peer;
  EXPECT_EQ(first, second);
}

// Each instance is named after its protocol's name field, so a failure report says which protocol
// broke.
INSTANTIATE_TEST_SUITE_P(Protocols, ApiProtocolTest, ::testing::ValuesIn(kProtocols),
                         [](const auto& info) { return std::string(info.param.name); });

// No response: "timeout" when a time-out elapsed before the head, otherwise "network".
TEST_F(ApiTest, FailuresWithoutAResponse) {
  struct Case {
    const char* name;
    int port;
    std::string path;
    std::string error;
  } cases[] = {
      {"connection refused", closed_port(), "/api/x", "network"},
      {"server never speaks TLS", service().silent, "/api/x", "timeout"},
      {"no response head", service().h2, "/api/silent", "timeout"},
      {"body stalls after the head", service().h2, "/api/stall", "network"},
      {"body stalls after the head (HTTP/1.1)", service().h1, "/api/stall", "network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = service().config(c.port);
    // Short time-outs keep these cases fast. "no response head" outlives the 1500 ms limit with no
    // head and gives "timeout". The stalled bodies outlive it too, but a head had already arrived,
    // so they give "network".
    config.connect_timeout_ms = 700;
    config.request_timeout_ms = 1500;
    Proxy proxy(config);
    EXPECT_EQ(error_of(call(proxy.table, "api", api_args(request("GET", c.path)))), c.error);
  }
}

// The shipped 10-second connect time-out, against a listener whose accept queue
// is full: the kernel drops further SYNs, so the connection neither completes
// nor is refused.
TEST_F(ApiTest, ConnectTimeoutIsTenSeconds) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A backlog of 0 on a port chosen by the kernel. accept is never called, so the queue fills
  // after a few connections.
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  // Fill the queue (it holds backlog + 1 connections) and check that the next one hangs.
  std::vector<int> fillers;
  // Non-blocking connects are made one after another until one does not become writable within 300
  // ms (poll returns 0); that connection is the first one left hanging. The size bound stops the
  // loop if the queue never fills. The hanging socket stays in fillers and is closed at the end.
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    fillers.push_back(fd);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 300) == 0) break;
    ASSERT_LT(fillers.size(), 8u) << "the accept queue never filled";
  }
  Config config = service().config(ntohs(a.sin_port));
  // Confirms the configuration's own default is 10000 ms, so the wait measured below is that
  // default and not a value set here.
  ASSERT_EQ(config.connect_timeout_ms, 10000);
  Proxy proxy(config);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(call(proxy.table, "api", api_args(request("GET", "/api/x")))), "timeout");
  auto waited = std::chrono::steady_clock::now() - start;
  // The 500 ms margin allows for timer granularity; anything shorter would mean the connect was
  // abandoned early.
  EXPECT_GE(waited, 9500ms);
  EXPECT_LT(waited, 40s);  // the connect time-out, not the whole-request one
  for (int fd : fillers) close(fd);
  close(listener);
}

// Certificates are checked against the configured roots only: never the
// system's store, whatever OpenSSL's environment says.
TEST_F(ApiTest, TrustedRootsComeFromTheConfiguration) {
  // Points OpenSSL's environment at the test CA. The last case configures only the other CA, so it
  // would succeed if the client read these variables; it must fail.
  setenv("SSL_CERT_FILE", service().path("ca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", service().path("").c_str(), 1);
  struct Case {
    const char* name;
    int port;
    std::string roots;
    bool ok;
  } cases[] = {
      {"server of the configured CA", service().h2, service().ca_pem, true},
      {"server of another CA", service().untrusted, service().ca_pem, false},
      {"the other CA configured", service().untrusted, service().other_ca_pem, true},
      {"test CA only in OpenSSL's environment", service().h2, service().other_ca_pem, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = service().config(c.port);
    // The configured PEM replaces the roots for this case; "ok" says whether the request reaches
    // the service.
    config.trusted_roots_pem = c.roots;
    Proxy proxy(config);
    Reply r = call(proxy.table, "api", api_args(request("GET", "/api/tls")));
    if (c.ok)
      EXPECT_EQ(seen(r).url, "/api/tls");
    else
      EXPECT_EQ(error_of(r), "network");
  }
  // Removed after the loop so later tests in this process do not inherit them.
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

// The standard proxy variables, upper or lower case; HTTP_PROXY for http: only.
TEST_F(ApiTest, ProxyVariables) {
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(service().proxy);
  // Both bases name api.orvanta.app on the h2 port. For https the proxy sees a CONNECT to that
  // host and port. For http it sees the full URL in the request line.
  const std::string https_base = "https://api.orvanta.app:" + std::to_string(service().h2);
  const std::string http_base = "http://api.orvanta.app:" + std::to_string(service().h2);
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    std::string base;
    std::string proxy_saw;  // "" when the request went direct
  } cases[] = {
      {{{"HTTPS_PROXY", proxy_url}}, https_base, "CONNECT api.orvanta.app:" + std::to_string(service().h2)},
      {{{"https_proxy", proxy_url}}, https_base, "CONNECT api.orvanta.app:" + std::to_string(service().h2)},
      {{{"ALL_PROXY", proxy_url}}, https_base, "CONNECT api.orvanta.app:" + std::to_string(service().h2)},
      {{{"all_proxy", proxy_url}}, https_base, "CONNECT api.orvanta.app:" + std::to_string(service().h2)},
      {{{"HTTP_PROXY", proxy_url}}, http_base, "GET " + http_base + "/api/via"},
      {{{"http_proxy", proxy_url}}, http_base, "GET " + http_base + "/api/via"},
      {{{"HTTP_PROXY", proxy_url}}, https_base, ""},
      {{{"HTTPS_PROXY", proxy_url}, {"NO_PROXY", "api.orvanta.app"}}, https_base, ""},
      {{{"https_proxy", proxy_url}, {"no_proxy", ".orvanta.app"}}, https_base, ""},
  };
  for (const auto& c : cases) {
    // Labels the case with its base and variable names, for example the https base followed by "
    // HTTPS_PROXY NO_PROXY".
    std::string trace = c.base;
    for (const auto& [k, v] : c.env) trace += std::string(" ") + k;
    SCOPED_TRACE(trace);
    for (const auto& [k, v] : c.env) setenv(k, v.c_str(), 1);
    Config config = service().config(service().h2);
    config.api_base = c.base;
    // The proxy log builds up across cases; only what follows this offset belongs to the current
    // case.
    size_t before = service().proxy_log().size();
    {
      // Made after setenv, in its own scope, so the client sees this case's variables and is gone
      // before the environment is cleared.
      Proxy proxy(config);
      Reply r = call(proxy.table, "api", api_args(request("GET", "/api/via")));
      ASSERT_EQ(kind_of(r), "json") << error_of(r);
      std::string log = service().proxy_log().substr(before);
      if (c.proxy_saw.empty()) {
        EXPECT_EQ(log, "");
        EXPECT_EQ(seen(r).url, "/api/via");
      } else {
        // rfind(x, 0) == 0 means the log starts with the expected CONNECT or request line.
        EXPECT_EQ(log.rfind(c.proxy_saw, 0), 0u) << log;
        if (c.base == https_base) {
          EXPECT_EQ(seen(r).url, "/api/via");
        } else {
          EXPECT_EQ(r.value.at("body"), "proxied " + c.proxy_saw + " HTTP/1.1");
        }
      }
    }
    clear_proxy_environment();
  }
}

// The client keeps no cookies.
TEST_F(ApiTest, NoCookieStore) {
  Proxy proxy(service().config(service().h2));
  // The first response sets a cookie; the second request must carry no Cookie header at all.
  Reply set = call(proxy.table, "api", api_args(request("GET", "/api/set-cookie")));
  ASSERT_EQ(kind_of(set), "json") << error_of(set);
  EXPECT_TRUE(seen(call(proxy.table, "api", api_args(request("GET", "/api/after")))).all("cookie").empty());
}

// Refused calls and argument errors leave the client unmade; the first call
// that passes the checks makes it.
TEST_F(ApiTest, ClientMadeByTheFirstValidRequest) {
  Proxy proxy(service().config(service().h2));
  // Each entry fails a different check: bad path, uppercase workspace, lowercase method, no req, a
  // req with no path or workspace. The three recording entries differ in turn by a path outside
  // /api/recordings/, a workspace of "-", and a missing token.
  const std::pair<const char*, json> refused[] = {
      {"api", api_args(request("GET", "/nope"))},
      {"api", api_args(request("GET", "/api/x", "A"))},
      {"api", api_args(request("get", "/api/x"))},
      {"api", json::object()},
      {"api", api_args(json{{"method", "GET"}})},
      {"recording", {{"workspace", "acme"}, {"token", "t"}, {"path", "/api/x"}}},
      {"recording", {{"workspace", "-"}, {"token", "t"}, {"path", "/api/recordings/x"}}},
      {"recording", {{"workspace", "acme"}, {"path", "/api/recordings/x"}}},
  };
  for (const auto& [cmd, args] : refused) {
    EXPECT_NE(error_of(call(proxy.table, cmd, args)), "") << args.dump();
    // created() stays false after every refused call, so all these checks run before the client is
    // built.
    EXPECT_FALSE(proxy.client->created()) << args.dump();
  }
  Reply ok = call(proxy.table, "api", api_args(request("GET", "/api/first")));
  EXPECT_EQ(seen(ok).url, "/api/first");
  EXPECT_TRUE(proxy.client->created());
}

// A client that cannot be made (here: no file descriptor left for its event
// loop) fails the request with "http client" and is tried again by the next.
TEST_F(ApiTest, ClientThatCannotBeMade) {
  Proxy proxy(service().config(service().h2));
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  std::vector<int> fillers;
  {
    int open_now = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++open_now;
    rlimit low = saved;
    // The soft limit is set 16 above the descriptors open now; with 40 open it becomes 56. The
    // loop then opens /dev/null until open fails, leaving no descriptor for the client's event
    // loop.
    low.rlim_cur = static_cast<rlim_t>(open_now + 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  }
  Reply r = call(proxy.table, "api", api_args(request("GET", "/api/x")));
  // Descriptors and the limit are restored before any expectation is checked, so a failure does
  // not leave the process short of descriptors.
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(error_of(r), "http client");
  EXPECT_FALSE(proxy.client->created());
  // The next call tries building the client again and succeeds, so the earlier failure left
  // nothing stuck.
  EXPECT_EQ(seen(call(proxy.table, "api", api_args(request("GET", "/api/again")))).url, "/api/again");
  EXPECT_TRUE(proxy.client->created());
}

// Slow requests do not hold up others: each reply comes when its own response does.
TEST_F(ApiTest, SlowCallsCompleteIndependently) {
  Proxy proxy(service().config(service().h2));
  // Runs both orders: slow then fast, and fast then slow. order counts completions, so the reply
  // that took 0 finished first.
  for (auto [first_ms, second_ms] : {std::pair{1500, 100}, std::pair{100, 1500}}) {
    std::atomic<int> order{0};
    // Promises let this thread block on fa.get() and fb.get() until each callback has run. Both
    // calls are dispatched before either is awaited.
    std::promise<std::pair<int, Reply>> a, b;
    auto fa = a.get_future(), fb = b.get_future();
    proxy.table.dispatch("api", api_args(request("GET", "/api/slow/" + std::to_string(first_ms))),
                         [&](Reply r) { a.set_value({order++, std::move(r)}); });
    proxy.table.dispatch("api", api_args(request("GET", "/api/slow/" + std::to_string(second_ms))),
                         [&](Reply r) { b.set_value({order++, std::move(r)}); });
    auto ra = fa.get(), rb = fb.get();
    EXPECT_EQ(ra.second.value.at("body"), "slow " + std::to_string(first_ms));
    EXPECT_EQ(rb.second.value.at("body"), "slow " + std::to_string(second_ms));
    // The shorter request must finish first whichever was sent first. With (1500, 100), a gets 1
    // and b gets 0.
    EXPECT_EQ(ra.first, first_ms < second_ms ? 0 : 1);
    EXPECT_EQ(rb.first, first_ms < second_ms ? 1 : 0);
  }
}

// A burst of calls on a fresh client waits for the one HTTP/2 connection being
// set up instead of opening more before the server's settings are known (more
// calls than the streams a connection is assumed to carry until then); over
// HTTP/1.1 the calls held back for the first connection then open their own.
TEST_F(ApiTest, ColdBurstsAndConnections) {
  // Counts the newlines in the service's connection log; growth in this count is read as the
  // number of connections opened.
  auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
  struct Case {
    const char* name;
    int port;
    int calls;
  } cases[] = {{"HTTP/2", service().h2, 300}, {"HTTP/1.1", service().h1, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = service().config(c.port);
    // Adds the default roots to the test CA, so the client's configuration has the same shape as
    // the app's.
    config.trusted_roots_pem += "\n" + default_config().trusted_roots_pem;  // as the app's client would
    Proxy proxy(config);
    auto before = lines(service().connection_log());
    std::vector<std::unique_ptr<Pending>> calls;
    // On HTTP/2, 300 concurrent calls, more than a connection is assumed to carry before its
    // settings arrive, must still share one connection.
    for (int i = 0; i < c.calls; ++i)
      calls.push_back(std::make_unique<Pending>(proxy.table, "api", api_args(request("GET", "/api/slow/300"))));
    // Every call is awaited before the log is read, so all connections the burst opened have been
    // logged.
    for (auto& call : calls) EXPECT_EQ(call->get().value.at("body"), "slow 300");
    auto opened = lines(service().connection_log()) - before;
    if (c.port == service().h2)
      EXPECT_EQ(opened, 1);
    else
      EXPECT_GT(opened, 1);  // not one request after the other on one connection
  }
}

// The first connection of a fresh client hangs before its TLS handshake: the
// call on it ends in "timeout", and the calls that waited for that connection
// to show whether it multiplexes go on over connections of their own.
TEST_F(ApiTest, AFirstConnectionThatHangsHoldsUpOnlyItsOwnCall) {
  struct Case {
    const char* name;
    int port;
  } cases[] = {{"HTTP/2", service().first_silent_h2}, {"HTTP/1.1", service().first_silent_h1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = service().config(c.port);
    // The 700 ms connect limit ends the call on the hung connection, while the 10 s request limit
    // leaves the other calls ample time to be answered over their own connections.
    config.connect_timeout_ms = 700;
    config.request_timeout_ms = 10000;
    Proxy proxy(config);
    std::vector<std::unique_ptr<Pending>> calls;
    for (int i = 0; i < 6; ++i)
      calls.push_back(std::make_unique<Pending>(proxy.table, "api", api_args(request("GET", "/api/slow/10"))));
    int timed_out = 0, answered = 0;
    for (auto& call : calls) {
      Reply r = call->get();
      if (error_of(r) == "timeout")
        ++timed_out;
      else if (error_of(r).empty() && r.value.at("body") == "slow 10")
        ++answered;
      else
        ADD_FAILURE() << "unexpected reply: " << error_of(r);
    }
    // Of the six calls, exactly one times out; every other reply must be the "slow 10" body.
    EXPECT_EQ(timed_out, 1);
    EXPECT_EQ(answered, 5);
  }
}

// The bridge refuses a missing or malformed request record before the command runs.
TEST(ApiArguments, MalformedRequestRecords) {
  // Each expected error is this prefix followed by the specific reason.
  const std::string prefix = "invalid args `req` for command `api`: ";
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::object(), prefix + "command api missing required key req"},
      {{{"req", "GET /api/x"}}, prefix + "invalid type: a string, expected a request record"},
      {{{"req", nullptr}}, prefix + "invalid type: null, expected a request record"},
      {{{"req", {{"path", "/api/x"}, {"workspace", "a"}}}}, prefix + "missing field `method`"},
      {{{"req", {{"method", "GET"}, {"workspace", "a"}}}}, prefix + "missing field `path`"},
      {{{"req", {{"method", "GET"}, {"path", "/api/x"}}}}, prefix + "missing field `workspace`"},
      {{{"req", {{"method", "GET"}, {"path", 5}, {"workspace", "a"}}}},
       prefix + "invalid type for `path`: a number, expected a string"},
      {{{"req", {{"method", "GET"}, {"path", "/api/x"}, {"workspace", "a"}, {"token", 5}}}},
       prefix + "invalid type for `token`: a number, expected a string or null"},
      {{{"req", {{"method", "GET"}, {"path", "/api/x"}, {"workspace", "a"}, {"json", json::object()}}}},
       prefix + "invalid type for `json`: an object, expected a string or null"},
      {{{"req", {{"method", "GET"}, {"path", "/api/x"}, {"workspace", "a"}, {"form", "a=b"}}}},
       prefix + "invalid type for `form`: a string, expected an array or null"},
      {{{"req", {{"method", "GET"}, {"path", "/api/x"}, {"workspace", "a"}, {"form", {{"a"}}}}}},
       prefix + "invalid form field: expected an array of two strings"},
      {{{"req", {{"method", "GET"}, {"path", "/api/x"}, {"workspace", "a"}, {"form", json::array({json::array({"a", 1})})}}}},
       prefix + "invalid form field: expected an array of two strings"},
  };
  // A default Config is enough: every case is refused by the bridge before the client or any
  // address is used.
  Proxy proxy(Config{});
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(call(proxy.table, "api", c.args)), c.error) << c.args.dump();
  }
  // None of the malformed records got far enough to build the client.
  EXPECT_FALSE(proxy.client->created());
}
