// Rows a bench run was asked for: a comma-separated list of row names,
// every row when empty.
#pragma once

#include <algorithm>
#include <string_view>

namespace vexa::bench {

inline bool row_wanted(std::string_view only, std::string_view name) {
  if (only.empty()) return true;
  for (std::string_view rest = only; !rest.empty();) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    if (rest.substr(0, comma) == name) return true;
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  return false;
}

}  // namespace vexa::bench
