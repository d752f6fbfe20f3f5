/*
 * Turns AmneziaWG settings into a checked AmneziaWgConfig. parse_amnezia_magic and
 * check_amnezia_u16 each handle one value and name its key in the error; validate_amnezia then
 * judges the narrowed values against one another, filling in standard message types before it
 * compares them.
 */
#include "proto/wireguard/amnezia.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>

#include "base/text.hpp"

namespace vexa::proto::wireguard {

namespace {

using base::message;

constexpr std::uint32_t kInitiationSize = 148;
constexpr std::uint32_t kResponseSize = 92;

std::string out_of_range(std::string_view key, std::int64_t value) {
  return "wireguard: amnezia " + std::string(key) + " out of range (0..=65535): " + std::to_string(value);
}

// The limit is tested after each digit, so the 64-bit value cannot wrap however long the text is:
// 4294967295 passes and 4294967296 fails.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

base::Result<AmneziaWgConfig> validate_amnezia(std::uint16_t jc, std::uint16_t jmin, std::uint16_t jmax,
                                               std::uint16_t s1, std::uint16_t s2, std::uint32_t h1, std::uint32_t h2,
                                               std::uint32_t h3, std::uint32_t h4) {
  std::array<std::uint32_t, 4> h = {h1, h2, h3, h4};
  // Must precede the duplicate check. Afterwards each value is either its own position, 1 to 4, or
  // at least 5, so only two configured values of 5 or more can be equal.
  for (std::uint32_t i = 0; i < h.size(); ++i)
    if (h[i] < 5) h[i] = i + 1;
  for (std::size_t i = 0; i < h.size(); ++i) {
    for (std::size_t j = i + 1; j < h.size(); ++j) {
      if (h[i] == h[j]) {
        return base::fail(message("amneziawg: duplicate magic header value " + std::to_string(h[i]) + " (h" +
                                  std::to_string(i + 1) + " == h" + std::to_string(j + 1) + ")"));
      }
    }
  }
  // Summed in 32 bits, so no junk size can wrap. For example, s1 = 0 and s2 = 56 make both
  // messages 148 bytes and are refused.
  const std::uint32_t initiation = kInitiationSize + s1;
  const std::uint32_t response = kResponseSize + s2;
  if (initiation == response) {
    return base::fail(message("amneziawg: header-junk sizes collide (" + std::to_string(initiation) +
                              " == " + std::to_string(response) + "); pick different s1/s2"));
  }
  // Held in 32 bits so that widening shows an overflow: 40 and 40 give an upper end of 41, while
  // 65535 and 65535 give 65536, which is refused instead of wrapping to 0. With jc = 0 the range
  // is kept unchecked.
  std::uint32_t upper = jmax;
  if (jc != 0) {
    if (jmax < jmin)
      return base::fail(
          message("amneziawg: jmax (" + std::to_string(jmax) + ") < jmin (" + std::to_string(jmin) + ")"));
    if (jmax == jmin) upper = std::uint32_t{jmin} + 1;
    if (upper > std::numeric_limits<std::uint16_t>::max()) return base::fail(message(out_of_range("jmax", upper)));
  }
  return AmneziaWgConfig{.h1 = h[0],
                         .h2 = h[1],
                         .h3 = h[2],
                         .h4 = h[3],
                         .jc = jc,
                         .jmin = jmin,
                         .jmax = static_cast<std::uint16_t>(upper),
                         .s1 = s1,
                         .s2 = s2};
}

base::Result<std::uint32_t> parse_amnezia_magic(std::string_view text, std::string_view key) {
  const std::string_view trimmed = base::trim_unicode_space(text);
  if (trimmed.empty()) return 0;
  // Any '-' counts as a range, so "-5" gets this message too, not the invalid-value one.
  if (trimmed.find('-') != std::string_view::npos) {
    return base::fail(message("wireguard: amnezia " + std::string(key) + " range magic '" + std::string(trimmed) +
                              "' not supported (v2.0; single value only)"));
  }
  if (const auto value = parse_u32(trimmed)) return *value;
  return base::fail(
      message("wireguard: amnezia " + std::string(key) + " invalid magic value '" + std::string(trimmed) + "'"));
}

// Takes 64 bits so that a value out of range arrives whole and can be shown in the error.
base::Result<std::uint16_t> check_amnezia_u16(std::int64_t value, std::string_view key) {
  if (value < 0 || value > std::numeric_limits<std::uint16_t>::max())
    return base::fail(message(out_of_range(key, value)));
  return static_cast<std::uint16_t>(value);
}

}  // namespace vexa::proto::wireguard
