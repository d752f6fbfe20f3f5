// Subscriptions: a list of share links, one a line, usually base64-encoded
// as a whole, turned into proxy entries.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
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

// The same mappings handed to `sink` one at a time as their link is
// converted, so that a large subscription is never held whole in either
// form; the sink may move from the mapping. A sink answering false stops
// the run. Gives the count handed over, or kFormatInvalid when none came
// out.
using MappingSink = std::function<bool(ProxyMapping& mapping)>;
std::expected<std::size_t, std::string> convert_subscription_each(std::string_view content, const MappingSink& sink,
                                                                  SchemeLookup lookup = find_scheme);

// The refusal of a Bytes value that is not UTF-8 when a mapping becomes
// configuration (`length` its byte count).
std::string non_utf8_bytes_error(std::size_t length);

// The first Bytes value, depth first in key order, that is not UTF-8.
const ConvBytes* find_non_utf8(const ConvValue& value);
const ConvBytes* find_non_utf8(const ConvObject& object);

}  // namespace vexa::convert
