/*
 * Reads a config mapping into a map of strings without converting other kinds of value.
 * read_text_map walks the entries and hands each to read_text_entry, which reads key and value
 * through the same strict string check. The first bad key or value ends the read, and no partial
 * map is returned.
 */
#include "outbound/options/text_map.hpp"

namespace vexa::outbound::options {

namespace {

const config::Node& untagged(const config::Node& node) {
  // A pointer is used because it can move on through nested tags. The result refers into the
  // caller's node and copies nothing.
  const config::Node* inner = &node;
  while (inner->kind() == config::Node::Kind::Tagged) inner = &inner->tagged_value();
  return *inner;
}

config::Decoded<std::string> read_string(const config::Node& node, const config::DecodeContext& ctx) {
  const config::Node& inner = untagged(node);
  if (!inner.is_string()) return std::unexpected(ctx.invalid_type(inner, "a string"));
  return std::string(inner.as_string());
}

}  // namespace

config::Decoded<std::string> read_text_key(const config::Node& key, const config::DecodeContext& ctx) {
  return read_string(key, ctx);
}

config::Decoded<std::pair<std::string, std::string>> read_text_entry(const config::NodeEntry& entry,
                                                                     const config::DecodeContext& ctx) {
  auto key = read_text_key(entry.key, ctx);
  if (!key) return std::unexpected(std::move(key.error()));
  // The value is read under a context made from its key, so the key must be read first and moved
  // out only afterwards.
  auto value = read_string(entry.value, ctx.key(*key));
  if (!value) return std::unexpected(std::move(value.error()));
  return std::pair{std::move(*key), std::move(*value)};
}

config::Decoded<TextMap> read_text_map(const config::Node& node, const config::DecodeContext& ctx) {
  const config::Node& inner = untagged(node);
  if (inner.is_null()) return TextMap();
  if (!inner.is_map()) return std::unexpected(ctx.invalid_type(inner, "a map"));
  auto entries = ctx.enter(inner);
  if (!entries) return std::unexpected(std::move(entries.error()));
  TextMap out;
  for (const config::NodeEntry& e : inner.entries()) {
    auto pair = read_text_entry(e, *entries);
    if (!pair) return std::unexpected(std::move(pair.error()));
    // A plain insert would keep the first value of a repeated key; this keeps the last.
    out.insert_or_assign(std::move(pair->first), std::move(pair->second));
  }
  return out;
}

}  // namespace vexa::outbound::options
