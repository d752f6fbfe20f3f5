/*
 * Decides what type an unquoted scalar has by trying readings in a fixed order: null, boolean,
 * unsigned integer, signed integer, float, and text when all of them decline. The helpers return
 * an empty optional for "not this type", so a refusal just moves on to the next attempt. Digit
 * runs with a leading zero are kept out of the decimal and float readings by
 * digits_but_not_number, which the integer parsers and the resolver share. plain_would_change runs
 * the same resolver for a writer, so reading and writing can't disagree about what needs quotes.
 */
#include "config/scalar_schema.hpp"

#include "base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>

namespace vexa::config {
namespace {

bool starts_with_sign(std::string_view s) { return !s.empty() && (s.front() == '+' || s.front() == '-'); }

// Digits of `radix` only, at least one, no sign; the magnitude if it fits.
std::optional<std::uint64_t> parse_magnitude(std::string_view s, int radix) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // For an unsigned target from_chars takes no sign, no radix prefix and no spaces. It stops at
  // the first foreign character, so the end pointer must be compared too: "12a" would otherwise
  // read as 12.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, radix);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// An integer of the radix with an optional '+' (as integer parsing of the
// configuration's origin language accepts it).
std::optional<std::uint64_t> parse_radix_unsigned(std::string_view s, int radix) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parse_magnitude(s, radix);
}

std::optional<std::int64_t> negate(std::uint64_t magnitude) {
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (magnitude > kMinMagnitude) return std::nullopt;
  // The magnitude 2^63 has no positive int64 counterpart, so it can't be cast and then negated
  // like the smaller ones.
  if (magnitude == kMinMagnitude) return INT64_MIN;
  return -static_cast<std::int64_t>(magnitude);
}

// A signed integer of the radix: optional '+' or '-', then digits.
std::optional<std::int64_t> parse_radix_signed(std::string_view s, int radix) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto m = parse_magnitude(s, radix);
  if (!m) return std::nullopt;
  if (negative) return negate(*m);
  if (*m > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*m);
}

constexpr struct {
  std::string_view prefix;
  int radix;
} kPrefixes[] = {{"0x", 16}, {"0o", 8}, {"0b", 2}};

std::optional<std::uint64_t> parse_unsigned_int(std::string_view scalar) {
  std::string_view unpositive = scalar;
  // One '+' is dropped here; a second sign, as in "++5" or "+-5", is caught by the checks below.
  if (!unpositive.empty() && unpositive.front() == '+') unpositive.remove_prefix(1);
  for (const auto& p : kPrefixes) {
    if (unpositive.starts_with(p.prefix)) {
      const std::string_view rest = unpositive.substr(2);
      if (starts_with_sign(rest)) return std::nullopt;
      // A failed prefix form falls through instead of returning. The decimal attempt then stops at
      // the letter, so "0x" alone ends up as text.
      if (auto v = parse_magnitude(rest, p.radix)) return v;
    }
  }
  if (starts_with_sign(unpositive)) return std::nullopt;
  // Tests the whole scalar, sign included, so "+007" is turned away just as "007" is.
  if (digits_but_not_number(scalar)) return std::nullopt;
  return parse_radix_unsigned(unpositive, 10);
}

std::optional<std::int64_t> parse_negative_int(std::string_view scalar) {
  for (const auto& p : kPrefixes) {
    if (scalar.starts_with('-') && scalar.substr(1).starts_with(p.prefix)) {
      // Skips the minus and the two prefix characters: "-0x10" leaves "10", which is 16 in hex and
      // gives -16.
      const std::string_view rest = scalar.substr(3);
      if (!starts_with_sign(rest)) {
        if (auto m = parse_magnitude(rest, p.radix)) {
          if (auto v = negate(*m)) return v;
        }
      }
    }
  }
  if (digits_but_not_number(scalar)) return std::nullopt;
  return parse_radix_signed(scalar, 10);
}

// Decimal float grammar: [sign] (digits [. digits*] | . digits) [(e|E) [sign] digits].
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: "1." and ".5" pass, a lone "." or
  // "+" does not.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    // An exponent mark must be followed by digits, so "1e" and "1e+" stay text.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::optional<double> parse_f64(std::string_view scalar) {
  std::string_view unpositive = scalar;
  if (!unpositive.empty() && unpositive.front() == '+') {
    unpositive.remove_prefix(1);
    if (starts_with_sign(unpositive)) return std::nullopt;
  }
  if (unpositive == ".inf" || unpositive == ".Inf" || unpositive == ".INF") return INFINITY;
  if (scalar == "-.inf" || scalar == "-.Inf" || scalar == "-.INF") return -INFINITY;
  // Compared with the unstripped scalar, so "+.nan" is text although "+.inf" is infinity.
  if (scalar == ".nan" || scalar == ".NaN" || scalar == ".NAN") return NAN;
  if (!is_decimal_float(unpositive)) return std::nullopt;
  std::string_view body = unpositive;
  const bool negative = !body.empty() && body.front() == '-';
  if (negative || (!body.empty() && body.front() == '+')) body.remove_prefix(1);
  // An underflowing literal reads as zero (or a subnormal), an overflowing
  // one is no finite float.
  const double v = base::read_decimal(body);
  // A literal such as "1e999" overflows and is declined, which leaves it as text; infinity has to
  // be written out.
  if (!std::isfinite(v)) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

bool digits_but_not_number(std::string_view scalar) {
  if (starts_with_sign(scalar)) scalar.remove_prefix(1);
  // A single "0" is an ordinary number, hence the length test.
  if (scalar.size() <= 1 || scalar.front() != '0') return false;
  for (char c : scalar.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

Node resolve_plain_scalar(std::string_view v, Mark mark) {
  // Most scalars of a big document are words: only these first characters
  // can start a null, a boolean or a number.
  if (!v.empty() && std::string_view("0123456789+-.nNtTfF~").find(v.front()) == std::string_view::npos)
    return Node::string(v, mark);
  if (v.empty() || v == "null" || v == "Null" || v == "NULL" || v == "~") return Node::null(mark);
  if (v == "true" || v == "True" || v == "TRUE") return Node::boolean(true, mark);
  if (v == "false" || v == "False" || v == "FALSE") return Node::boolean(false, mark);
  // Unsigned comes first, so non-negative integers get the UInt kind and Int is left for texts
  // with a minus. A run too large for both, such as 18446744073709551616, goes on to become a
  // float.
  if (auto u = parse_unsigned_int(v)) return Node::unsigned_integer(*u, mark);
  if (auto i = parse_negative_int(v)) return Node::integer(*i, mark);
  // Without this guard "007" would pass the float grammar and read as 7. "007.5" is no pure digit
  // run and does read as 7.5.
  if (!digits_but_not_number(v)) {
    if (auto f = parse_f64(v)) return Node::floating(*f, mark);
  }
  return Node::string(v, mark);
}

bool plain_would_change(std::string_view text) {
  // A leading-zero run resolves to text here, yet it is reported as well so that the writer quotes
  // it.
  return digits_but_not_number(text) || resolve_plain_scalar(text).kind() != Node::Kind::String;
}

}  // namespace vexa::config
