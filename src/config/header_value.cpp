/*
 * Formats number nodes through scalar_text, so a float 1 gives 1.0; strings, booleans and null
 * give none.
 */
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

}  // namespace vexa::config::weak
