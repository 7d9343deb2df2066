/*
 * Builds the shipped configuration. The domain comes from a build macro, the API base is derived
 * from it, and the embedded root list is copied into text.
 */
#include "lib/config.h"

#include <string>

#include "lib/assets_data.h"

#ifndef ORVANTA_SERVICE_DOMAIN
#define ORVANTA_SERVICE_DOMAIN "orvanta.app"
#endif

namespace orvanta {

Config default_config() {
  Config c;
  c.service_domain = ORVANTA_SERVICE_DOMAIN;
  c.api_base = "https://api." + c.service_domain;
  c.trusted_roots_pem.assign(reinterpret_cast<const char*>(generated::kTrustedRoots.data),
                             generated::kTrustedRoots.size);
  return c;
}

}  // namespace orvanta
