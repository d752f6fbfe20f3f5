// Bytes written as hex in a test: pairs of lower-case digits, anything else
// between them (spaces, line breaks) ignored.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vexa::testing {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (const char c : text) {
    const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) continue;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

}  // namespace vexa::testing
