// The native services behind the bridge's application commands.
#pragma once

#include "bridge.h"
#include "config.h"

namespace orvanta {

// `api` and `recording`: the backend request proxy and the recording download.
void add_proxy_commands(CommandTable& table, const Config& config);

// `session_save`, `session_load`, `session_clear`: the session vault.
void add_vault_commands(CommandTable& table, const Config& config);

// The peer-connection engine behind the page's RTCPeerConnection layer.
void add_media_commands(CommandTable& table, const Config& config);

// The argument check of `api`'s `req`: the detail of what is wrong, or nothing.
std::optional<std::string> check_api_request(const json& req);

}  // namespace orvanta
