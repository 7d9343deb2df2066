// Build step: turns the page's directories into the Brotli-compressed asset
// table with its sorted script-hash list, and embeds the shell's own scripts,
// the trusted roots and the window icon.
//
// assetgen OUT.cpp [--service-domain DOMAIN] --web DIR... --blob NAME FILE... --icon NAME SVG
//
// --service-domain sets the page's one copy of the service domain, the
// SERVICE_DOMAIN constant of /api.js, before the script hashes are taken;
// every other part of the page takes the domain from there.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

static std::string brotli(const std::string& in) {
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0) out_size = in.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  out.resize(out_size);
  return out;
}

static std::string sha256_b64(const std::string& in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), n);
}

static void emit_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "static const unsigned char " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

static const char* const kDomainKey = "/api.js";

// Puts `domain` into the one SERVICE_DOMAIN line of the page's api.js.
static void set_service_domain(std::map<std::string, std::string>& assets, const std::string& domain) {
  static const std::regex valid("^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$");
  if (!std::regex_match(domain, valid)) throw std::runtime_error("not a DNS domain: " + domain);
  auto it = assets.find(kDomainKey);
  if (it == assets.end()) throw std::runtime_error(std::string("no ") + kDomainKey + " for the service domain");
  static const std::regex line("^export const SERVICE_DOMAIN = \"[^\"\\n]*\";$", std::regex::multiline);
  std::string& text = it->second;
  auto first = std::sregex_iterator(text.begin(), text.end(), line);
  if (std::distance(first, std::sregex_iterator()) != 1)
    throw std::runtime_error(std::string(kDomainKey) + " must hold one SERVICE_DOMAIN line");
  text = std::regex_replace(text, line, "export const SERVICE_DOMAIN = \"" + domain + "\";");
}

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw std::runtime_error("usage: assetgen OUT.cpp --web DIR... --blob NAME FILE... --icon NAME SVG");
    std::string out_path = argv[1];
    std::map<std::string, std::string> assets;  // key -> raw bytes
    std::map<std::string, std::string> blobs;   // name -> raw bytes
    std::string domain;
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--service-domain" && i + 1 < argc) {
        domain = argv[++i];
      } else if (a == "--web" && i + 1 < argc) {
        fs::path root = argv[++i];
        for (auto& e : fs::recursive_directory_iterator(root)) {
          if (!e.is_regular_file()) continue;
          std::string key = "/" + fs::relative(e.path(), root).generic_string();
          assets[key] = read_file(e.path());
        }
      } else if (a == "--blob" && i + 2 < argc) {
        std::string name = argv[++i];
        std::string& b = blobs[name];
        // Every following argument up to the next option is a file to append.
        while (i + 1 < argc && argv[i + 1][0] != '-') b += read_file(argv[++i]);
      } else if (a == "--icon" && i + 2 < argc) {
        std::string name = argv[++i];
        GError* err = nullptr;
        GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_size(argv[++i], 32, 32, &err);
        if (!pb) throw std::runtime_error(std::string("icon: ") + (err ? err->message : "?"));
        if (!gdk_pixbuf_get_has_alpha(pb)) {
          GdkPixbuf* with = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
          g_object_unref(pb);
          pb = with;
        }
        std::string rgba;
        int stride = gdk_pixbuf_get_rowstride(pb);
        const guchar* px = gdk_pixbuf_read_pixels(pb);
        for (int y = 0; y < 32; ++y) rgba.append(reinterpret_cast<const char*>(px + y * stride), 32 * 4);
        g_object_unref(pb);
        blobs[name] = rgba;
      } else {
        throw std::runtime_error("unknown argument " + a);
      }
    }

    if (!domain.empty()) set_service_domain(assets, domain);

    std::ostringstream out;
    out << "// Generated by tools/assetgen.cpp. Do not edit.\n#include \"lib/assets_data.h\"\n\n"
           "namespace orvanta::generated {\n\n";
    std::vector<std::string> hashes;
    size_t n = 0;
    for (auto& [key, raw] : assets) {
      emit_bytes(out, "kA" + std::to_string(n++), brotli(raw));
      if (key.size() > 3 && key.compare(key.size() - 3, 3, ".js") == 0)
        hashes.push_back("'sha256-" + sha256_b64(raw) + "'");
    }
    std::sort(hashes.begin(), hashes.end());
    out << "\nconst Asset kAssets[] = {\n";
    n = 0;
    for (auto& [key, raw] : assets) {
      out << "  {\"" << key << "\", kA" << n << ", sizeof(kA" << n << "), " << raw.size() << "},\n";
      ++n;
    }
    if (assets.empty()) out << "  {\"\", nullptr, 0, 0},\n";
    out << "};\nconst std::size_t kAssetCount = " << assets.size() << ";\n\n";
    out << "const char* const kScriptHashes[] = {\n";
    for (auto& h : hashes) out << "  \"" << h << "\",\n";
    if (hashes.empty()) out << "  \"\",\n";
    out << "};\nconst std::size_t kScriptHashCount = " << hashes.size() << ";\n\n";
    for (const char* name : {"kBridgeScript", "kLinksScript", "kMediaScript", "kTrustedRoots", "kWindowIcon"}) {
      std::string data = blobs.count(name) ? blobs[name] : std::string();
      emit_bytes(out, std::string(name) + "Data", data);
      out << "const Blob " << name << " = {" << name << "Data, " << data.size() << "};\n";
    }
    out << "\n}  // namespace orvanta::generated\n";

    std::string text = out.str();
    // Rewrite only when changed, so an unchanged table does not relink.
    std::ifstream old(out_path, std::ios::binary);
    std::ostringstream prev;
    if (old) prev << old.rdbuf();
    if (prev.str() != text) {
      std::ofstream f(out_path, std::ios::binary);
      f << text;
      if (!f) throw std::runtime_error("cannot write " + out_path);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "assetgen: " << e.what() << "\n";
    return 1;
  }
}
