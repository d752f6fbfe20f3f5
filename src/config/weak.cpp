/*
 * Converts configuration nodes to texts, numbers, booleans and lists while accepting kinds that
 * are close enough, such as a number where a text is wanted. The read_weak functions strip tags
 * before looking at a value. Those in the weak namespace look through tags only to spot null, then
 * switch on the node as it stands, so their scalar conversions refuse a tagged non-null value.
 * Integers there pass through integer_bits as 64 raw bits, with parse_int and parse_uint reading
 * texts, and the decode functions narrow the result. Conversions hold no shared state; float
 * formatting switches the thread's locale and puts it back.
 */
#include "config/weak.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <expected>
#include <limits>
#include <locale.h>
#include <string_view>

#include "base/float_text.hpp"

namespace vexa::config {

namespace {

// The kind named by "got unconvertible type" for a value refused whole.
std::string_view unconvertible_kind(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Null: return "nil";
    case Node::Kind::Bool: return "bool";
    case Node::Kind::Int:
    case Node::Kind::UInt:
    case Node::Kind::Float: return "number";
    case Node::Kind::String: return "string";
    case Node::Kind::Seq: return "slice";
    case Node::Kind::Map: return "map";
    case Node::Kind::Tagged: return "tagged";
  }
  return "tagged";
}

ConfigError unconvertible(const Node& node, const DecodeContext& ctx, std::string_view type) {
  return ctx.error("expected type '" + std::string(type) + "', got unconvertible type '" +
                       std::string(unconvertible_kind(node)) + "'",
                   node.mark());
}

}  // namespace

// Null becomes an empty text and numbers become their written form, while booleans, lists and
// mappings are errors.
Decoded<std::string> read_weak_text(const Node& node, const DecodeContext& ctx) {
  const Node& n = untagged(node);
  switch (n.kind()) {
    case Node::Kind::Null: return std::string();
    case Node::Kind::String: return std::string(n.as_string());
    case Node::Kind::Int:
    case Node::Kind::UInt:
    case Node::Kind::Float: return scalar_text(n);
    default: return std::unexpected(ctx.invalid_type(n, "a string"));
  }
}

Decoded<std::vector<std::string>> read_weak_text_list(const Node& node, const DecodeContext& ctx) {
  // Null is answered before list_of sees it and counts as an empty list.
  if (untagged(node).is_null()) return std::vector<std::string>();
  return list_of(&read_weak_text)(untagged(node), ctx);
}

// Integers outside the range are errors, but floats are clamped to it: 3000000000 is refused and
// 3e9 as a float gives 2147483647. Fractions are cut toward zero, so -2.9 gives -2.
Decoded<std::int32_t> read_weak_i32(const Node& node, const DecodeContext& ctx) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  const Node& n = untagged(node);
  switch (n.kind()) {
    case Node::Kind::Null: return 0;
    case Node::Kind::Int: {
      const auto v = n.as_int();
      if (v < lo || v > hi) return std::unexpected(ctx.invalid_value(n, "i32"));
      return static_cast<std::int32_t>(v);
    }
    case Node::Kind::UInt: {
      // The bound is widened to unsigned so that the comparison doesn't mix signs.
      if (n.as_uint() > static_cast<std::uint64_t>(hi)) return std::unexpected(ctx.invalid_value(n, "i32"));
      return static_cast<std::int32_t>(n.as_uint());
    }
    case Node::Kind::Float: {
      const double d = n.as_float();
      // NaN compares false with both limits and would reach the cast, where the result is
      // undefined, so it is taken out first.
      if (std::isnan(d)) return 0;
      if (d <= lo) return lo;
      if (d >= hi) return hi;
      return static_cast<std::int32_t>(d);
    }
    case Node::Kind::String: {
      const std::string_view text = n.as_string();
      std::int32_t v = 0;
      // Decimal only, with an optional minus: "0x10" stops at the 'x' and fails the end check, and
      // a leading '+' is not accepted either.
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::unexpected(ctx.invalid_value(n, "i32"));
      return v;
    }
    default: return std::unexpected(ctx.invalid_type(n, "i32"));
  }
}

Decoded<std::optional<bool>> read_weak_bool(const Node& node, const DecodeContext& ctx) {
  const Node& n = untagged(node);
  switch (n.kind()) {
    // Null stays an empty optional, so a caller can tell "not given" from false. Texts and floats
    // are not read as booleans.
    case Node::Kind::Null: return std::optional<bool>();
    case Node::Kind::Bool: return std::optional<bool>(n.as_bool());
    case Node::Kind::Int: return std::optional<bool>(n.as_int() != 0);
    case Node::Kind::UInt: return std::optional<bool>(n.as_uint() != 0);
    default: return std::unexpected(ctx.invalid_type(n, "a boolean"));
  }
}

namespace weak {

namespace {

constexpr std::string_view kInvalidDigit = "invalid syntax: invalid digit found in string";

// The digits after the base was chosen: one '+' may lead, then digits below
// the base only. The first fault in reading order is the one reported, so a
// run of digits that overflows before a bad character reads as too large.
std::expected<std::uint64_t, std::string> radix_digits(std::string_view text, unsigned base) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string(kInvalidDigit));
  std::uint64_t value = 0;
  for (const char c : text) {
    // Starts out of range, so a character that is neither digit nor letter fails the test below
    // without a branch of its own.
    unsigned digit = base;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') digit = static_cast<unsigned>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z') digit = static_cast<unsigned>(c - 'A') + 10;
    if (digit >= base) return std::unexpected(std::string(kInvalidDigit));
    // Tests before multiplying, since the product could wrap unnoticed. In base 10 with value
    // 1844674407370955161, digit 5 just fits the 64-bit maximum, while for digit 6 the quotient
    // drops by one and the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base)
      return std::unexpected("invalid syntax: number too large to fit in target type");
    value = value * base + digit;
  }
  return value;
}

std::string cannot_parse(const std::string& message) { return "cannot parse as int: " + message; }

// An integer value's 64 bits before a decoder's own range check, or the
// decoder's refusal. `bits` is the width a text is parsed at.
Decoded<std::uint64_t> integer_bits(const Node& node, const DecodeContext& ctx, std::string_view type, bool is_signed,
                                    unsigned bits) {
  if (untagged(node).is_null()) return std::uint64_t{0};
  switch (node.kind()) {
    case Node::Kind::UInt: return node.as_uint();
    // Negative values travel as their two's complement bits; the signed decoders cast back to
    // recover the sign.
    case Node::Kind::Int: return static_cast<std::uint64_t>(node.as_int());
    case Node::Kind::Float: {
      const double d = node.as_float();
      if (std::isnan(d)) return std::uint64_t{0};
      if (is_signed) {
        // The limits are exact powers of two because a double can't hold the largest int64. Values
        // at or past them saturate, which also keeps the cast below defined.
        if (d <= -9223372036854775808.0) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
        if (d >= 9223372036854775808.0) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
      }
      // Negative floats become zero for unsigned targets instead of wrapping or failing.
      if (d <= 0) return std::uint64_t{0};
      if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(d);
    }
    case Node::Kind::String: {
      if (is_signed) {
        auto v = parse_int(node.as_string(), bits);
        if (!v) return std::unexpected(ctx.error(cannot_parse(v.error()), node.mark()));
        return static_cast<std::uint64_t>(*v);
      }
      auto v = parse_uint(node.as_string(), bits);
      if (!v) return std::unexpected(ctx.error(cannot_parse(v.error()), node.mark()));
      return *v;
    }
    default: return std::unexpected(unconvertible(node, ctx, type));
  }
}

Decoded<bool> boolean(const Node& node, const DecodeContext& ctx) {
  // Null reads as false here, unlike read_weak_bool, which keeps it apart.
  if (untagged(node).is_null()) return false;
  switch (node.kind()) {
    case Node::Kind::Bool: return node.as_bool();
    case Node::Kind::Int: return node.as_int() != 0;
    case Node::Kind::UInt: return node.as_uint() != 0;
    default: return std::unexpected(unconvertible(node, ctx, "bool"));
  }
}

// The text of a scalar that converts to one, or none.
std::optional<std::string> convertible_text(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::String: return std::string(node.as_string());
    case Node::Kind::UInt: return std::to_string(node.as_uint());
    case Node::Kind::Int: return format_int(node.as_int());
    case Node::Kind::Float: return format_float(node.as_float());
    // Null, booleans, lists, mappings and tagged values have no text; the caller words the error.
    default: return std::nullopt;
  }
}

// Number formatting and reading that ignore the process locale's decimal
// point, for as long as one lives on the thread.
class CNumericLocale {
 public:
  CNumericLocale() : c_(newlocale(LC_NUMERIC_MASK, "C", locale_t{})) {
    // uselocale affects the calling thread only, so other threads keep their own formatting. The
    // object must therefore be destroyed on the thread that made it.
    if (c_ != locale_t{}) previous_ = uselocale(c_);
  }
  ~CNumericLocale() {
    // When the locale couldn't be created nothing was switched, so there is nothing to restore.
    if (c_ == locale_t{}) return;
    // The old locale has to be back in force before the other is freed, as a locale in use must
    // not be released.
    uselocale(previous_);
    freelocale(c_);
  }
  // A copy would free the same handle twice.
  CNumericLocale(const CNumericLocale&) = delete;
  CNumericLocale& operator=(const CNumericLocale&) = delete;

 private:
  locale_t c_;
  locale_t previous_ = locale_t{};
};

}  // namespace

// The prefix chooses the base: "0x1F" is 31, "0b101" is 5, and a bare leading zero means octal, so
// "010" is 8 and "09" is an error.
std::expected<std::uint64_t, std::string> parse_uint(std::string_view text) {
  if (text.empty()) return std::unexpected("invalid syntax: empty");
  // Settles a lone "0" as decimal and guarantees that text[1] exists for the switch below.
  if (text.size() == 1) return radix_digits(text, 10);
  if (text[0] != '0') return radix_digits(text, 10);
  unsigned base = 0;
  switch (text[1]) {
    case 'x':
    case 'X': base = 16; break;
    case 'o':
    case 'O': base = 8; break;
    case 'b':
    case 'B': base = 2; break;
    default: return radix_digits(text.substr(1), 8);
  }
  text.remove_prefix(2);
  if (text.empty()) return std::unexpected("invalid syntax: no digits after base prefix");
  return radix_digits(text, base);
}

std::expected<std::uint64_t, std::string> parse_uint(std::string_view text, unsigned bits) {
  if (text.empty()) return std::unexpected("invalid syntax: empty");
  // Signs are refused up front because radix_digits would let a '+' through.
  if (text[0] == '+') return std::unexpected("invalid syntax: leading '+' rejected by ParseUint");
  if (text[0] == '-') return std::unexpected("invalid syntax: leading '-' rejected by ParseUint");
  auto v = parse_uint(text);
  // Anything left above the width is overflow: at 16 bits, 70000 >> 16 is 1 and fails, 65535 >> 16
  // is 0 and passes. The test for 64 comes first because shifting by the full width is undefined.
  if (v && bits < 64 && *v >> bits != 0) return std::unexpected("value out of range: " + std::to_string(*v));
  return v;
}

std::expected<std::int64_t, std::string> parse_int(std::string_view text, unsigned bits) {
  // Keeps the shift by bits - 1 between 0 and 63.
  bits = std::clamp(bits, 1u, 64u);
  const bool negative = !text.empty() && text[0] == '-';
  if (negative || (!text.empty() && text[0] == '+')) text.remove_prefix(1);
  // The overload without a width is used, since the signed limits are checked here: at 32 bits
  // "-2147483648" fits while "2147483648" doesn't.
  auto magnitude = parse_uint(text);
  if (!magnitude) return std::unexpected(std::move(magnitude.error()));
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);  // the magnitude of the lowest value
  if (negative) {
    if (*magnitude > limit) return std::unexpected("value out of range: -" + std::to_string(*magnitude));
    // At 64 bits the limit itself doesn't fit int64, so the lowest value is built as -(limit - 1)
    // - 1.
    return *magnitude == limit ? -static_cast<std::int64_t>(limit - 1) - 1 : -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > limit - 1) return std::unexpected("value out of range: " + std::to_string(*magnitude));
  return static_cast<std::int64_t>(*magnitude);
}

std::string format_int(std::int64_t value) { return std::to_string(value); }

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Has to be a named object: an unnamed temporary would restore the old locale before the
  // formatting runs.
  const CNumericLocale c_numeric;
  std::string text = base::shortest_scientific(value);
  for (char& c : text)
    if (c == 'e') c = 'E';
  return text;
}

Decoded<std::string> decode_string(const Node& node, const DecodeContext& ctx) {
  // Most values are texts already: made once, where they are returned.
  if (node.is_string()) return Decoded<std::string>(std::in_place, node.as_string());
  if (auto text = convertible_text(node)) return std::move(*text);
  return std::unexpected(unconvertible(node, ctx, "string"));
}

// Differs from decode_string in one point: null gives an empty text here and an error there.
Decoded<std::string> decode_text(const Node& node, const DecodeContext& ctx) {
  if (untagged(node).is_null()) return std::string();
  return decode_string(node, ctx);
}

Decoded<bool> decode_bool(const Node& node, const DecodeContext& ctx) { return boolean(node, ctx); }

Decoded<bool> decode_leftover_bool(const Node& node, const DecodeContext& ctx) { return boolean(node, ctx); }

Decoded<std::uint16_t> decode_u16(const Node& node, const DecodeContext& ctx) {
  auto v = integer_bits(node, ctx, "uint16", false, 16);
  if (!v) return std::unexpected(std::move(v.error()));
  // The width passed above binds texts only; numbers arrive with all 64 bits, so 70000 written as
  // a number is caught here.
  if (*v > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(ctx.error("value out of range for uint16: " + std::to_string(*v), node.mark()));
  return static_cast<std::uint16_t>(*v);
}

Decoded<std::uint64_t> decode_u64(const Node& node, const DecodeContext& ctx) {
  return integer_bits(node, ctx, "uint64", false, 64);
}

Decoded<std::int32_t> decode_i32(const Node& node, const DecodeContext& ctx) {
  auto v = integer_bits(node, ctx, "int32", true, 32);
  if (!v) return std::unexpected(std::move(v.error()));
  const auto s = static_cast<std::int64_t>(*v);
  // Checked again for the same reason as in decode_u16: numeric nodes were not held to 32 bits.
  if (s < std::numeric_limits<std::int32_t>::min() || s > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(ctx.error("value out of range for int32: " + format_int(s), node.mark()));
  return static_cast<std::int32_t>(s);
}

Decoded<std::int64_t> decode_i64(const Node& node, const DecodeContext& ctx) {
  auto v = integer_bits(node, ctx, "int64", true, 64);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::int64_t>(*v);
}

Decoded<std::optional<std::vector<std::string>>> decode_opt_string_list(const Node& node, const DecodeContext& ctx) {
  using Out = std::optional<std::vector<std::string>>;
  // Null yields no list at all, while an empty sequence yields a list with no items.
  if (untagged(node).is_null()) return Out();
  if (!node.is_seq())
    return std::unexpected(
        ctx.error("is not a slice, got '" + std::string(unconvertible_kind(node)) + "'", node.mark()));
  auto inner = ctx.enter(node);
  if (!inner) return std::unexpected(std::move(inner.error()));
  std::vector<std::string> out;
  out.reserve(node.items().size());
  std::size_t i = 0;
  for (const Node& item : node.items()) {
    // Items go through decode_text, so a null item becomes an empty text. The index gives each
    // item its own context, and the first failure ends the whole list.
    auto text = decode_text(item, inner->index(i++));
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return Out(std::move(out));
}

Decoded<std::vector<std::string>> decode_string_list(const Node& node, const DecodeContext& ctx) {
  auto list = decode_opt_string_list(node, ctx);
  if (!list) return std::unexpected(std::move(list.error()));
  // Null and an empty sequence become the same empty list for callers that don't need the
  // difference.
  return list->has_value() ? std::move(**list) : std::vector<std::string>();
}

Decoded<std::string> decode_header_value(const Node& node, const DecodeContext& ctx) {
  // Texts and numbers are taken; a null or a boolean falls through to the error, unlike in
  // decode_text, where null is allowed.
  if (auto text = convertible_text(node)) return std::move(*text);
  // A whole block under a header would make a message as long as the
  // block: its start says what it is.
  constexpr std::size_t kShown = 200;
  std::string shown = debug_text(node);
  if (shown.size() > kShown) shown = shown.substr(0, kShown) + "..";
  return std::unexpected(ctx.error("header value: expected string, got " + shown, node.mark()));
}

}  // namespace weak

}  // namespace vexa::config
