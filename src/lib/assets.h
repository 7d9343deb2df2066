// The embedded page: lookup of an asset by URL path, its content type, and the
// content policy every HTML answer carries.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.h"

namespace orvanta {

struct AssetAnswer {
  std::string key;           // the asset that answered ("/index.html")
  std::string content_type;  // by the key's extension
  std::string body;          // decompressed bytes
  std::string policy;        // Content-Security-Policy, for HTML only (else empty)
};

// The content policy for the given service domain, with the script hash list.
std::string content_policy(const std::string& service_domain);

// Answers a request for `path` (query already removed): every path resolves,
// an unknown one to the index page. Fails only when decompression does (or,
// in a broken build, when there is no index page).
Result<AssetAnswer> answer_asset(std::string_view path, const std::string& service_domain);

// The raw lookup key for a path ("" and "/" are "/index.html").
std::string asset_key(std::string_view path);

}  // namespace orvanta
