/*
 * Parses the text form of a UUID in one pass, checking separators and digits by position and
 * packing each pair of digits into a byte. The first mismatch ends the parse with a message;
 * lengths and positions are counted in bytes.
 */
#include "base/uuid.hpp"

#include <cstdio>

namespace vexa::base {

namespace {

constexpr std::size_t kTextLength = 36;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_separator_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// A byte as the error shows it: printable ASCII quoted, anything else as
// its value, so that a control byte or half a UTF-8 sequence stays visible.
std::string shown(char c) {
  // Plain char may be signed; without the cast a byte such as 0xC3 could turn negative and miss
  // its two-digit hex form.
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return std::string("'") + c + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", byte);
  return buf;
}

}  // namespace

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
  if (text.size() != kTextLength) {
    return std::unexpected("invalid length: expected 36 characters in groups 8-4-4-4-12, found " +
                           std::to_string(text.size()));
  }
  Uuid out{};
  std::size_t byte = 0;
  // The first digit of a pair while it waits for the second, otherwise -1. Every group has an even
  // number of digits, so no pair straddles a separator, and the 32 digits fill the 16 bytes
  // exactly.
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_separator_position(i)) {
      if (c != '-') {
        return std::unexpected("invalid group separator " + shown(c) + " at position " + std::to_string(i + 1) +
                               ": expected '-'");
      }
      continue;
    }
    const int value = hex_value(c);
    if (value < 0) {
      return std::unexpected("invalid character " + shown(c) + " at position " + std::to_string(i + 1) +
                             ": expected a hex digit");
    }
    if (high < 0) {
      high = value;
    } else {
      // 'f' then '4' gives (15 << 4) | 4 = 0xF4.
      out[byte++] = static_cast<std::uint8_t>((high << 4) | value);
      high = -1;
    }
  }
  return out;
}

}  // namespace vexa::base
