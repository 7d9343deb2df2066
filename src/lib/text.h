// Text helpers shared by the services: what reaches the page as text is valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace orvanta {

// UTF-8 decoding with one U+FFFD for each maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

}  // namespace orvanta
