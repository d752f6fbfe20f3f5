/*
 * Walks pattern and subject together, remembering only the latest star, so a mismatch backs up to
 * it without recursion or allocation.
 */
#include "rules/wildcard.hpp"

#include <cstddef>

namespace vexa::rules {

bool wildcard_match(std::string_view pattern, std::string_view subject) {
  if (pattern == "*" || pattern == subject) return true;
  if (pattern.empty()) return subject.empty();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t p = 0;
  std::size_t s = 0;
  std::size_t star = kNone;
  std::size_t star_s = 0;
  while (s < subject.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == subject[s])) {
      ++p, ++s;
    } else if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      star = p;
      star_s = s;
    } else if (star != kNone) {
      // The star takes one more byte; retry from just after it.
      p = star;
      // With *ab on aab, b fails at s = 1; s restarts at 1 and ab then matches.
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over after the subject ends means failure: a? does not match a.
  return p == pattern.size();
}

}  // namespace vexa::rules
