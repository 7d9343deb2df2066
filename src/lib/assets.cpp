/*
 * Answers requests for the embedded page's files. A URL path is reduced to a lookup key, which is
 * found by binary search in the generated asset table, trying the key, then the key plus ".html",
 * then plus "/index.html", then the index page. The hit is Brotli-decompressed into a buffer of
 * its recorded raw size. HTML answers also carry a content policy built from the service domain
 * and the generated script hashes.
 */
#include "lib/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "lib/assets_data.h"
#include "lib/errors.h"

namespace orvanta {

namespace g = orvanta::generated;

// std::lower_bound needs kAssets sorted by key in plain byte order, as the table declares; a key
// that is absent gives null, not a neighbour.
static const g::Asset* find_asset(std::string_view key) {
  const g::Asset* begin = g::kAssets;
  const g::Asset* end = g::kAssets + g::kAssetCount;
  auto it = std::lower_bound(begin, end, key,
                             [](const g::Asset& a, std::string_view k) { return std::string_view(a.key) < k; });
  if (it != end && std::string_view(it->key) == key) return it;
  return nullptr;
}

std::string asset_key(std::string_view path) {
  size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  std::string rest(path.substr(i));
  if (rest.empty()) return "/index.html";
  return "/" + rest;
}

// Matching is by suffix only and is case-sensitive, so "logo.PNG" gets application/octet-stream.
static std::string content_type_for(const std::string& key) {
  auto ends = [&](const char* ext) {
    size_t n = std::strlen(ext);
    return key.size() >= n && key.compare(key.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".md")) return "text/markdown";
  if (ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

std::string content_policy(const std::string& domain) {
  std::string script_src = "script-src 'self'";
  // Each hash is appended after a single space, in table order.
  for (size_t i = 0; i < g::kScriptHashCount; ++i) {
    script_src += " ";
    script_src += g::kScriptHashes[i];
  }
  // The bridge is carried by WebKit's script messages, which need no
  // connect-src entry; the page may open secure WebSockets to the PBX only.
  return "default-src 'self'; " + script_src +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; media-src 'self' blob: mediastream:; "
         "font-src 'self'; connect-src 'self' wss://sip." +
         domain + " wss://*." + domain;
}

Result<AssetAnswer> answer_asset(std::string_view path, const std::string& domain) {
  std::string key = asset_key(path);
  const g::Asset* a = find_asset(key);
  // For "/settings" the lookups are "/settings", "/settings.html", "/settings/index.html" and
  // finally "/index.html", so an unknown path serves the index page.
  if (!a) a = find_asset(key + ".html");
  if (!a) a = find_asset(key + "/index.html");
  if (!a) a = find_asset("/index.html");
  if (!a) return fail(errors::kNoAsset);

  AssetAnswer ans;
  ans.key = a->key;
  ans.body.resize(a->raw_size);
  // `out` goes in as the buffer's capacity and comes back as the bytes written; a count other than
  // raw_size is treated as a decoding failure.
  size_t out = a->raw_size;
  if (BrotliDecoderDecompress(a->size, a->data, &out, reinterpret_cast<uint8_t*>(ans.body.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out != a->raw_size)
    return fail(errors::kAssetUndecodable);
  ans.content_type = content_type_for(ans.key);
  // Non-HTML answers leave the policy empty.
  if (ans.content_type == "text/html") ans.policy = content_policy(domain);
  return succeed(std::move(ans));
}

}  // namespace orvanta
