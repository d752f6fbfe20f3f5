// Subscriptions: a list of share links, one a line, usually base64-encoded
// as a whole, turned into proxy entries.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer.hpp"
#include "convert/schemes.hpp"
#include "convert/value.hpp"

namespace vexa::convert {

inline constexpr std::string_view kFormatInvalid = "convert v2ray subscribe error: format invalid";

// One mapping per link converted, in link order (a mieru link gives one per
// port); malformed links and unknown schemes are skipped silently. Fails
// with kFormatInvalid when no mapping comes out.
std::expected<std::vector<ProxyMapping>, std::string> convert_subscription(base::ConstByteSpan content);
std::expected<std::vector<ProxyMapping>, std::string> convert_subscription(std::string_view content);

// The same with the schemes found through `lookup` rather than the table.
using SchemeLookup = SchemeFn (*)(std::string_view scheme);
std::expected<std::vector<ProxyMapping>, std::string> convert_subscription(std::string_view content,
                                                                           SchemeLookup lookup);

// The refusal of a Bytes value that is not UTF-8 when a mapping becomes
// configuration (`length` its byte count).
std::string non_utf8_bytes_error(std::size_t length);

// The first Bytes value, depth first in key order, that is not UTF-8.
const ConvBytes* find_non_utf8(const ConvValue& value);
const ConvBytes* find_non_utf8(const ConvObject& object);

}  // namespace vexa::convert
