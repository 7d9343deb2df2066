// The media commands of the bridge (media_create, media_offer, ...): the page's
// RTCPeerConnection layer (rtc.js) drives the engine through them.
#pragma once

#include "lib/bridge.h"
#include "lib/config.h"

namespace orvanta {

// Registers the media commands on one engine of their own, which releases a
// page's connections when that page goes.
void add_media_commands(CommandTable& table, const Config& config);

}  // namespace orvanta
