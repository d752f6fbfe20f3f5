/*
 * Reads usage counters out of a semicolon-separated header value. The text is lowered and stripped
 * of spaces, cut into key and value pieces, and each value is tried first as an integer and then
 * as a float. Both number readers return nothing for text they cannot consume whole, and such a
 * piece leaves the counters as they were.
 */
#include "group/subscription_info.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/text.hpp"

namespace vexa::group {

namespace {

// A signed decimal integer, the sign optional and '+' allowed.
std::optional<std::int64_t> userinfo_integer(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The whole text must be digits: "12x" stops early and is refused. A second sign, as in "+-5",
  // fails too, because an unsigned read accepts no minus.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // The negative range reaches one further than the positive. A magnitude of 2^63 does not fit the
  // signed type before negation, so it is mapped to the minimum directly.
  if (magnitude > kMax + 1) return std::nullopt;
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

// A decimal float (inf and nan spelled out in any case), truncated toward
// zero into the signed 64-bit range.
std::optional<std::int64_t> userinfo_float(std::string_view text) {
  std::string_view body = text;
  // std::from_chars accepts no leading '+', so it is removed by hand. The check for another sign
  // then keeps "+-5" from being read as -5.
  if (body.starts_with('+')) {
    body.remove_prefix(1);
    if (body.starts_with('+') || body.starts_with('-')) return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // An out-of-range figure reads as its infinity or zero.
  if (end != body.data() + body.size()) return std::nullopt;
  // On this error from_chars leaves value untouched, so the result is rebuilt from the text:
  // "1e-999" has a negative exponent and gives 0, while "-1e999" becomes minus infinity and is
  // clamped to the minimum below.
  if (ec == std::errc::result_out_of_range) {
    const bool negative = body.front() == '-';
    std::string_view mantissa = body.substr(negative ? 1 : 0);
    const auto e = mantissa.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < mantissa.size() && mantissa[e + 1] == '-';
    if (tiny) return 0;
    value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // NaN compares false with both limits and would reach the cast, where converting it to an
  // integer is undefined.
  if (std::isnan(value)) return 0;
  // 2^63 exactly: the first double past the range.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

}  // namespace

SubscriptionInfo parse_subscription_userinfo(std::string_view text) {
  std::string folded = base::ascii_lower(text);
  std::erase(folded, ' ');
  static constexpr std::pair<std::string_view, std::int64_t SubscriptionInfo::*> kFields[] = {
      {"upload", &SubscriptionInfo::upload},
      {"download", &SubscriptionInfo::download},
      {"total", &SubscriptionInfo::total},
      {"expire", &SubscriptionInfo::expire},
  };
  SubscriptionInfo info;
  for (const std::string_view piece : base::split(folded, ';')) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    // Integers go first because a double cannot hold every 64-bit value: 9007199254740993 would
    // lose its last digit. One past the integer range, such as 9223372036854775808, falls through
    // to the float reader and is clamped to the maximum.
    std::optional<std::int64_t> number = userinfo_integer(value);
    if (!number) number = userinfo_float(value);
    if (!number) continue;
    for (const auto& [name, field] : kFields)
      if (key == name) info.*field = *number;
  }
  return info;
}

bool is_subscription_header(std::string_view name) { return base::ascii_iequals(name, "subscription-userinfo"); }

}  // namespace vexa::group
