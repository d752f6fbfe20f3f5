#include "proto/hysteria/bandwidth.hpp"

#include <array>
#include <limits>
#include <optional>
#include <utility>

namespace vexa::proto::hysteria {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only these five: a vertical tab ends the number like any other byte.
bool is_unit_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

struct Unit {
  char letter;
  std::uint64_t multiplier;
};
constexpr std::array<Unit, 4> kUnits = {{
    {'K', 1000ULL},
    {'M', 1000000ULL},
    {'G', 1000000000ULL},
    {'T', 1000000000000ULL},
}};

// The leading run of digits of `text` as a number, saturated at 2^64 - 1,
// and how many bytes it took.
std::pair<std::uint64_t, std::size_t> leading_digits(std::string_view text) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return {value, i};
}

// The megabits of a bare signed integer that fits 64 bits: none for any
// other text, 0 for a negative one (whose unit text would not start with a
// digit).
std::optional<std::uint64_t> bare_megabits(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (kMax - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > kSignedMax + (negative ? 1 : 0)) return std::nullopt;
  return negative ? 0 : magnitude;
}

std::uint64_t bits_to_bytes(std::uint64_t count, std::uint64_t multiplier, bool bits) {
  const std::uint64_t product = count * multiplier;  // unsigned: wraps at 2^64
  return bits ? product / 8 : product;
}

}  // namespace

std::uint64_t parse_bandwidth(std::string_view text) {
  if (text.empty()) return 0;
  if (const auto megabits = bare_megabits(text)) return bits_to_bytes(*megabits, 1000000ULL, true);

  const auto [count, taken] = leading_digits(text);
  if (taken == 0 || taken == text.size()) return 0;
  std::string_view rest = text.substr(taken);
  while (!rest.empty() && is_unit_space(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return 0;
  std::uint64_t multiplier = 1;
  for (const Unit& unit : kUnits) {
    if (rest.front() == unit.letter) {
      multiplier = unit.multiplier;
      rest.remove_prefix(1);
      break;
    }
  }
  if (rest.size() != 3 || (rest[0] != 'b' && rest[0] != 'B') || rest.substr(1) != "ps") return 0;
  return bits_to_bytes(count, multiplier, rest[0] == 'b');
}

}  // namespace vexa::proto::hysteria
