// Byte strings written as hex in test tables: "1234 0100" -> {0x12, 0x34,
// 0x01, 0x00}. Anything that is not a lower-case hex digit separates groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::testing {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (const char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;  // spaces and line breaks between groups
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Lower-case hex of `bytes`, no separators.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) (out += kDigits[b >> 4]) += kDigits[b & 15];
  return out;
}

// n bytes that differ from their neighbours: start, start + step, ...
// (mod 256), for inputs whose content does not matter but must not repeat.
inline std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint8_t start, std::uint8_t step) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + step * i);
  return out;
}

}  // namespace vexa::testing
