// A converted mapping as configuration, the way a provider hands it to the
// proxy parser: numbers become integers where they are integers, bytes
// become text (the links of these tests are UTF-8).
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "config/node.hpp"
#include "convert/value.hpp"

namespace vexa::convert::testing {

// Tries the integer form before the floating one, and each must consume the whole text. "12.5"
// stops the integer parse at the dot and becomes a double, while "1e" fits neither form and stays
// text.
inline config::Node number_node(const std::string& text) {
  const char* end = text.data() + text.size();
  std::int64_t i = 0;
  if (auto r = std::from_chars(text.data(), end, i); r.ec == std::errc() && r.ptr == end)
    return config::Node::integer(i);
  double d = 0;
  // from_chars also reads "inf" and "nan", so the finite check sends those on to the text form.
  if (auto r = std::from_chars(text.data(), end, d); r.ec == std::errc() && r.ptr == end && std::isfinite(d))
    return config::Node::floating(d);
  return config::Node::string(text);
}

// Converts recursively, so the nesting and the order of items and members carry over unchanged.
inline config::Node node_of(const ConvValue& value) {
  switch (value.kind()) {
    case ConvKind::Null: return config::Node::null();
    case ConvKind::Bool: return config::Node::boolean(*value.get_if<bool>());
    case ConvKind::Int: return config::Node::integer(*value.get_if<std::int64_t>());
    case ConvKind::Number: return number_node(value.get_if<ConvNumber>()->text);
    case ConvKind::String: return config::Node::string(*value.get_if<std::string>());
    case ConvKind::Bytes: return config::Node::string(value.get_if<ConvBytes>()->bytes);
    case ConvKind::Array: {
      std::vector<config::Node> items;
      for (const ConvValue& item : *value.get_if<ConvArray>()) items.push_back(node_of(item));
      return config::Node::sequence(std::move(items));
    }
    case ConvKind::Object: {
      std::vector<config::NodeEntry> entries;
      for (const auto& [key, member] : *value.get_if<ConvObject>())
        entries.push_back(config::NodeEntry{config::Node::string(key), node_of(member)});
      return config::Node::mapping(std::move(entries));
    }
  }
  // Every case above returns, so this is reached only by a kind that has no case.
  return config::Node::null();
}

// Wraps the mapping as an object value so that top-level and nested mappings take the same path.
inline config::Node node_of(const ProxyMapping& mapping) { return node_of(ConvValue::object(mapping)); }

}  // namespace vexa::convert::testing
