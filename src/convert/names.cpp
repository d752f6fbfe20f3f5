#include "convert/names.hpp"

#include <cstdio>

namespace vexa::convert {

std::string NameCounter::unique_proxy_name(std::string_view name) {
  const auto found = seen_.find(name);
  if (found == seen_.end()) {
    seen_.emplace(std::string(name), 0);
    return std::string(name);
  }
  // Skip numbers whose name an earlier link already holds as its own
  // (A-01, A, A gives A-01, A, A-02): every name handed out stays unique.
  std::uint64_t& repeats = found->second;
  std::string candidate;
  do {
    ++repeats;
    char digits[24];
    std::snprintf(digits, sizeof digits, "-%02llu", static_cast<unsigned long long>(repeats));
    candidate.assign(name);
    candidate += digits;
  } while (seen_.contains(candidate));
  seen_.emplace(candidate, 0);
  return candidate;
}

}  // namespace vexa::convert
