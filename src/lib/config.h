// The one configuration object: every fixed value that tests need to vary.
// main() fills it from build constants (default_config()); tests build their own.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvanta {

struct Config {
  // Identity.
  std::string product_name = "Orvanta";
  std::string version = "1.0.0";
  std::string identifier = "com.orvanta";

  // Backend. api_base is "https://api." + service_domain unless a test overrides it.
  std::string service_domain;
  std::string api_base;

  // Trusted roots for the HTTP client, as PEM text. The shipped program uses the
  // Mozilla list embedded at build time; the system store is never read.
  std::string trusted_roots_pem;

  // Host resolution for the HTTP client, in libcurl's CURLOPT_RESOLVE form
  // ("host:port:address"). Empty in the shipped program (ordinary DNS).
  std::vector<std::string> resolve;

  // Extra certificates (PEM) the web view accepts for the given host names, for
  // test servers (the test PBX's WSS certificate). Empty in the shipped program:
  // TLS is never relaxed there.
  struct WebViewCert {
    std::string host;
    std::string pem;
  };
  std::vector<WebViewCert> webview_certs;

  // Time-outs of the HTTP client (milliseconds). Tests may shorten them.
  long connect_timeout_ms = 10000;
  long request_timeout_ms = 45000;
  long recording_timeout_ms = 120000;

  // Audio devices of the media engine, as GStreamer launch fragments. Empty means
  // the desktop's default capture and playback devices.
  std::string audio_source;
  std::string audio_sink;

  // Hands an admitted URL to the desktop's default handler. Tests record instead.
  std::function<bool(const std::string& url)> open_uri;

  // Developer tools in the web view (never in the shipped program).
  bool developer_extras = false;
};

// The shipped configuration, from build constants.
Config default_config();

}  // namespace orvanta
