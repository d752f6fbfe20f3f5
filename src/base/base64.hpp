// Base64 in the standard alphabet with '=' padding (RFC 4648 section 4), as
// HTTP Basic credentials carry it.
#pragma once

#include <string>
#include <string_view>

namespace vexa::base {

std::string base64_encode(std::string_view in);

}  // namespace vexa::base
