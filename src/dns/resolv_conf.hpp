// The nameservers the operating system lists in /etc/resolv.conf.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vexa::dns {

inline constexpr std::string_view kResolvConfPath = "/etc/resolv.conf";

// The addresses of the "nameserver" lines, in file order, as canonical
// address texts; lines that are comments, malformed or carry a zone are
// skipped. Repeats are kept.
std::vector<std::string> parse_resolv_conf_nameservers(std::string_view text);

// Reads the file anew on every call. A missing or unreadable file, or one
// that is not UTF-8, is the error.
std::expected<std::vector<std::string>, base::ErrorPtr> read_resolv_conf_nameservers(
    std::string_view path = kResolvConfPath);

}  // namespace vexa::dns
