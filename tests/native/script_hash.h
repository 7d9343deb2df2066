// A script's entry in the content policy, as the asset generator writes it:
// 'sha256-' and the base64 of the script's SHA-256, in single quotes.
#pragma once

#include <openssl/evp.h>

#include <string>

inline std::string script_hash(const std::string& body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, md, int(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), size_t(n)) + "'";
}
