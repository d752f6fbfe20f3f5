// Base64 (RFC 4648): the standard alphabet of section 4, as HTTP Basic
// credentials and the WebSocket accept key carry it, and the URL and file
// name safe alphabet of section 5, as DNS over HTTPS queries carry it in a
// URL; each with or without '=' padding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/buffer.hpp"

namespace vexa::base {

enum class Base64Alphabet : std::uint8_t { Standard, Url };
enum class Base64Padding : std::uint8_t { Padded, Unpadded };

std::string base64_encode(ConstByteSpan in, Base64Alphabet alphabet, Base64Padding padding);
// Standard alphabet, padded.
std::string base64_encode(std::string_view in);
// URL-safe alphabet, no padding.
std::string base64url_unpadded(ConstByteSpan in);

}  // namespace vexa::base
