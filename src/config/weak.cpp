#include "config/weak.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace vexa::config {

namespace {

const Node& untagged(const Node& node) {
  const Node* n = &node;
  while (n->kind() == Node::Kind::Tagged) n = &n->tagged_value();
  return *n;
}

}  // namespace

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
