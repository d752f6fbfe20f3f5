// Options of the stream routes, read from the raw query text: split at every
// "&", each piece at its first "=", the first matching key wins, and nothing
// is percent-decoded or case-folded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vexa::controller {

// raw_query_param (auth.hpp) over a query that may be absent.
std::optional<std::string_view> query_param(std::optional<std::string_view> raw_query, std::string_view name);

// The push period of the connections stream. None marks an interval the
// stream cannot use (0 or less, a lone sign, any other character, outside
// the signed 64-bit range): the stream then ends right after the upgrade.
inline constexpr std::chrono::milliseconds kDefaultConnectionsInterval{1000};
std::optional<std::chrono::milliseconds> parse_interval(std::optional<std::string_view> raw_query);

}  // namespace vexa::controller
