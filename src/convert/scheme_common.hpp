// What several share-link schemes share beyond the converter's own rules.
#pragma once

#include <string>

#include "convert/url.hpp"

namespace vexa::convert {

// "host:port", the name of a link that carries no fragment.
inline std::string link_address_name(const ParsedUrl& url) { return url.hostname + ":" + url.port; }

}  // namespace vexa::convert
