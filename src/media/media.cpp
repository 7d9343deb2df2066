#include "../lib/services.h"

namespace orvanta {

// The media engine registers its commands here once it exists.
void add_media_commands(CommandTable&, const Config&) {}

}  // namespace orvanta
