// The embedded page: path lookup with its fallbacks, content types, and the
// policy's script hashes against the bytes actually served.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/assets.h"
#include "lib/assets_data.h"
#include "script_hash.h"

using namespace orvanta;

namespace {
// Reads a file from the web directory under the source tree as raw bytes; a file that cannot be
// opened yields an empty string, so the comparison with the served body then fails instead of
// throwing.
std::string source_file(const std::string& rel) {
  std::ifstream in(std::string(ORVANTA_SOURCE_DIR) + "/web" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

TEST(Assets, EveryPathResolvesWithTheIndexAsLastResort) {
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  };
  // Covers the empty path, a missing or doubled leading slash, the key without its ".html", and
  // unknown or traversal-looking paths, which all fall back to the index page.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},         // the key followed by ".html"
      {"/app.js", "/app.js", "text/javascript"},
      {"app.js", "/app.js", "text/javascript"},
      {"//app.js", "/app.js", "text/javascript"},     // exactly one leading "/"
      {"/img/symbol.svg", "/img/symbol.svg", "image/svg+xml"},
      {"/no/such/file.js", "/index.html", "text/html"},
      {"/../../etc/passwd", "/index.html", "text/html"},
      {"/.bridge/bytes/x", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    auto a = answer_asset(c.path, "orvanta.app");
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a.value.key, c.key) << c.path;
    EXPECT_EQ(a.value.content_type, c.type) << c.path;
    // Only HTML answers carry a content policy; every other content type comes back with an empty
    // one.
    EXPECT_EQ(a.value.policy.empty(), std::string(c.type) != "text/html") << c.path;
  }
}

TEST(Assets, ServedBytesAreTheSourceFiles) {
  for (const char* key : {"/index.html", "/app.js", "/img/symbol.svg"}) {
    auto a = answer_asset(key, "orvanta.app");
    ASSERT_TRUE(a);
    EXPECT_EQ(a.value.body, source_file(key)) << key;
  }
}

TEST(Assets, PolicyHashesAreThoseOfTheServedScriptsSorted) {
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < generated::kAssetCount; ++i) {
    std::string key = generated::kAssets[i].key;
    // Only ".js" keys contribute hashes; the size guard keeps substr from being called on keys
    // shorter than the suffix.
    if (key.size() < 3 || key.substr(key.size() - 3) != ".js") continue;
    auto a = answer_asset(key, "orvanta.app");
    ASSERT_TRUE(a);
    expected.push_back(script_hash(a.value.body));
  }
  // The policy lists the hashes in sorted order, so the expected list is sorted the same way
  // before it is joined.
  std::sort(expected.begin(), expected.end());
  std::string script_src = "script-src 'self'";
  for (auto& h : expected) {
    // Every hash token has the same fixed length, so a truncated or differently encoded hash fails
    // here.
    EXPECT_EQ(h.size(), 53u);
    script_src += " " + h;
  }
  // The expected text pins the whole policy; the service domain appears only in connect-src.
  std::string policy = content_policy("orvanta.app");
  EXPECT_EQ(policy, "default-src 'self'; " + script_src +
                        "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; media-src 'self' blob: "
                        "mediastream:; font-src 'self'; connect-src 'self' wss://sip.orvanta.app "
                        "wss://*.orvanta.app");
  // Another domain is substituted into both connect-src entries.
  EXPECT_NE(content_policy("example.net").find("wss://sip.example.net wss://*.example.net"), std::string::npos);
}
