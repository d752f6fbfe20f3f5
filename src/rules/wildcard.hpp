// Glob matching of DOMAIN-WILDCARD and the process wildcard kinds.
#pragma once

#include <string_view>

namespace vexa::rules {

// The whole subject against the whole pattern, byte by byte: '*' matches any
// run of bytes (none too), '?' exactly one byte, any other byte itself.
bool wildcard_match(std::string_view pattern, std::string_view subject);

}  // namespace vexa::rules
