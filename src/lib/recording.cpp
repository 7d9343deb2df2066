// `recording`: downloads one call recording through the shared client and hands
// its bytes to the page.
#include "lib/errors.h"
#include "lib/proxy.h"
#include "lib/rules.h"

namespace orvanta {

// 200 MiB; a body of exactly this size is accepted.
inline constexpr std::size_t kRecordingCap = 209'715'200;

void run_recording(SharedClient& shared, const std::string& workspace, const std::string& token,
                   const std::string& path, Respond respond) {
  if (!rules::recording_path_ok(path)) return respond(fail(errors::kBadPath));
  if (!rules::workspace_ok(workspace)) return respond(fail(errors::kBadWorkspace));

  Result<HttpClient*> client = shared.get();
  if (!client) return respond(fail(client));
  const Config& config = shared.config();

  HttpRequest r;
  r.method = "GET";
  r.url = config.api_base + path;
  r.timeout_ms = config.recording_timeout_ms;
  r.only_2xx = true;
  r.max_body = kRecordingCap;
  r.headers.push_back("Origin: " + tenant_origin(config, workspace));
  // Always sent, an empty token too; no Accept of its own (the client's "*/*").
  std::string authorization = "Bearer " + token;
  if (!header_value_ok(authorization)) return respond(fail(errors::kNetwork));
  r.headers.push_back("Authorization: " + authorization);

  client.value->start(std::move(r), [respond = std::move(respond)](HttpResult res) {
    if (!res) return respond(fail(res));
    respond(Reply::binary(std::move(res.value.body)));
  });
}

}  // namespace orvanta
