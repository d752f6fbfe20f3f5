#include "config/header_value.hpp"

#include "config/node.hpp"

namespace vexa::config::weak {

std::optional<std::string> header_number_text(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Int:
    case Node::Kind::UInt:
    case Node::Kind::Float: return scalar_text(node);
    default: return std::nullopt;
  }
}

Decoded<std::string> decode_header_value(const Node& node, const DecodeContext& ctx) {
  if (node.is_string()) return std::string(node.as_string());
  if (auto number = header_number_text(node)) return std::move(*number);
  return std::unexpected(ctx.error("header value: expected string, got " + debug_text(node), node.mark()));
}

}  // namespace vexa::config::weak
