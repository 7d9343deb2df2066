// Declarations of the tables the build generates from web/ and the shell's own
// scripts (see tools/assetgen.cpp).
#pragma once

#include <cstddef>

namespace orvanta::generated {

struct Asset {
  const char* key;            // "/index.html"
  const unsigned char* data;  // Brotli-compressed bytes
  std::size_t size;
  std::size_t raw_size;
};

struct Blob {
  const unsigned char* data;
  std::size_t size;
};

extern const Asset kAssets[];  // sorted by key
extern const std::size_t kAssetCount;
extern const char* const kScriptHashes[];  // "'sha256-…'", sorted
extern const std::size_t kScriptHashCount;

extern const Blob kBridgeScript;    // src/lib/bridge.js
extern const Blob kLinksScript;     // src/lib/links.js
extern const Blob kMediaScript;     // src/media/rtc.js, the peer-connection layer
extern const Blob kTrustedRoots;    // Mozilla's CA list, PEM
extern const Blob kWindowIcon;      // 32 x 32 RGBA, 4096 bytes

}  // namespace orvanta::generated
