// A build for another service domain: the asset table made with
// `assetgen --service-domain example.test`, served through the shell's asset
// code. The page takes the domain from api.js alone, the script hashes of the
// content policy match the served scripts, and the policy admits the PBX of
// that domain.
#include <cstdio>
#include <string>

#include "lib/assets.h"
#include "lib/assets_data.h"
#include "../native/script_hash.h"

using namespace orvanta;

namespace {

const std::string kDomain = ORVANTA_TEST_DOMAIN;
int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  }
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

int main() {
  auto api = answer_asset("/api.js", kDomain);
  check(bool(api), "api.js is served");
  if (api) {
    check(contains(api.value.body, "\nexport const SERVICE_DOMAIN = \"" + kDomain + "\";\n"),
          "api.js carries the build's service domain");
  }

  // No served file keeps the default domain: the page, its style sheet and
  // its scripts all take the domain from api.js.
  std::string policy = content_policy(kDomain);
  for (std::size_t i = 0; i < generated::kAssetCount; ++i) {
    std::string key = generated::kAssets[i].key;
    auto a = answer_asset(key, kDomain);
    check(bool(a) && a.value.key == key, key + " is served");
    if (!a) continue;
    check(!contains(a.value.body, "orvanta.app"), key + " names no other service domain");
    if (key.size() > 3 && key.compare(key.size() - 3, 3, ".js") == 0)
      check(contains(policy, script_hash(a.value.body)), key + " is admitted by its hash");
  }

  check(contains(policy, "connect-src 'self' wss://sip." + kDomain + " wss://*." + kDomain),
        "the policy admits the PBX of the build's domain: " + policy);
  auto index = answer_asset("/", kDomain);
  check(index && index.value.policy == policy, "the index page carries that policy");

  if (failures == 0) std::printf("service domain %s: ok\n", kDomain.c_str());
  return failures == 0 ? 0 : 1;
}
