// Generated header values and host names for transports that want to look
// like a browser talking to a CDN. The random draws come from the caller's
// source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/rand.hpp"

namespace vexa::convert {

inline constexpr std::size_t kUserAgentRows = 250;
inline constexpr std::size_t kCdnHostSuffixes = 20;

// Row `index` (below kUserAgentRows) of the browser User-Agent table.
std::string_view user_agent_row(std::size_t index);
// Suffix `index` (below kCdnHostSuffixes) of the host table.
std::string_view cdn_host_suffix(std::size_t index);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Leaves the list alone when its first user-agent header (any case) has a
// value; else drops every user-agent header and appends "User-Agent" with
// a random row.
void ensure_random_user_agent(HeaderList& headers, rt::RuntimeRand& rand);

// A 17-character label made from a random UUID, then a random suffix.
std::string random_cdn_host(rt::RuntimeRand& rand);

}  // namespace vexa::convert
