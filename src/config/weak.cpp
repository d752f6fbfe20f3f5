#include "config/weak.hpp"

#include <charconv>
#include <cmath>
#include <expected>
#include <string_view>
#include <limits>

namespace vexa::config {

namespace {

const Node& untagged(const Node& node) {
  const Node* n = &node;
  while (n->kind() == Node::Kind::Tagged) n = &n->tagged_value();
  return *n;
}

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

// Lenient unsigned digits: 0x / 0o / 0b prefixes, a leading 0 for octal, one
// '+' before the digits.
std::expected<std::uint64_t, std::string> parse_lenient_uint(std::string_view text) {
  if (text.empty()) return std::unexpected("invalid syntax: empty");
  int base = 10;
  if (text.size() > 1 && text[0] == '0') {
    const char p = text[1];
    if (p == 'x' || p == 'X') base = 16;
    else if (p == 'o' || p == 'O') base = 8;
    else if (p == 'b' || p == 'B') base = 2;
    if (base != 10) {
      text.remove_prefix(2);
      if (text.empty()) return std::unexpected("invalid syntax: no digits after base prefix");
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  const std::string bad_digit = "invalid syntax: invalid digit found in string";
  if (text.empty()) return std::unexpected(bad_digit);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (end != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    // from_chars stops at the first bad character; a bad one after an
    // overflowing run is still a bad digit.
    return std::unexpected(bad_digit);
  }
  if (ec == std::errc::result_out_of_range)
    return std::unexpected("invalid syntax: number too large to fit in target type");
  return value;
}

// The strict form ports are written in: no sign at all, then the lenient
// digits, within `bits`.
std::expected<std::uint64_t, std::string> parse_strict_uint(std::string_view text, unsigned bits) {
  if (text.empty()) return std::unexpected("invalid syntax: empty");
  if (text[0] == '+') return std::unexpected("invalid syntax: leading '+' rejected by ParseUint");
  if (text[0] == '-') return std::unexpected("invalid syntax: leading '-' rejected by ParseUint");
  auto v = parse_lenient_uint(text);
  if (v && bits < 64 && *v >> bits != 0) return std::unexpected("value out of range: " + std::to_string(*v));
  return v;
}

}  // namespace

Decoded<std::uint16_t> read_weak_u16(const Node& node, const DecodeContext& ctx) {
  if (untagged(node).is_null()) return std::uint16_t{0};
  std::uint64_t value = 0;
  switch (node.kind()) {
    case Node::Kind::Int: value = static_cast<std::uint64_t>(node.as_int()); break;
    case Node::Kind::UInt: value = node.as_uint(); break;
    case Node::Kind::Float: {
      const double d = node.as_float();
      if (std::isnan(d) || d <= 0) value = 0;
      else if (d >= 18446744073709551616.0) value = std::numeric_limits<std::uint64_t>::max();
      else value = static_cast<std::uint64_t>(d);
      break;
    }
    case Node::Kind::String: {
      auto parsed = parse_strict_uint(node.as_string(), 16);
      if (!parsed) return std::unexpected(ctx.error("cannot parse as int: " + parsed.error(), node.mark()));
      value = *parsed;
      break;
    }
    default: return std::unexpected(unconvertible(node, ctx, "uint16"));
  }
  if (value > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(ctx.error("value out of range for uint16: " + std::to_string(value), node.mark()));
  return static_cast<std::uint16_t>(value);
}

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
  if (untagged(node).is_null()) return std::vector<std::string>();
  return list_of(&read_weak_text)(untagged(node), ctx);
}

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
      if (n.as_uint() > static_cast<std::uint64_t>(hi)) return std::unexpected(ctx.invalid_value(n, "i32"));
      return static_cast<std::int32_t>(n.as_uint());
    }
    case Node::Kind::Float: {
      const double d = n.as_float();
      if (std::isnan(d)) return 0;
      if (d <= lo) return lo;
      if (d >= hi) return hi;
      return static_cast<std::int32_t>(d);
    }
    case Node::Kind::String: {
      const std::string_view text = n.as_string();
      std::int32_t v = 0;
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
    case Node::Kind::Null: return std::optional<bool>();
    case Node::Kind::Bool: return std::optional<bool>(n.as_bool());
    case Node::Kind::Int: return std::optional<bool>(n.as_int() != 0);
    case Node::Kind::UInt: return std::optional<bool>(n.as_uint() != 0);
    default: return std::unexpected(ctx.invalid_type(n, "a boolean"));
  }
}

}  // namespace vexa::config
