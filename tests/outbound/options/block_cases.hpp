// Option blocks read the way an entry hands them over: the entry's keys
// normalised first, then the value under the block's key read as an
// optional block.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/decode.hpp"
#include "config/option_record.hpp"
#include "config/yaml_document.hpp"

namespace vexa::outbound::options::block_test {

// A value written in YAML; a tag on a scalar keeps the scalar a text there,
// so a tagged null is made by hand (tagged_null).
inline config::Node yaml(std::string_view text) {
  auto doc = config::load_yaml(text);
  EXPECT_TRUE(doc.has_value()) << text << ": " << doc.error().message();
  return doc ? *doc : config::Node();
}
inline config::Node tagged_null() { return config::Node::tagged("!t", config::Node::null()); }
// A one-key mapping.
inline config::Node map_of(std::string_view key, config::Node value) {
  return config::Node::mapping({config::NodeEntry{config::Node::string(key), std::move(value)}});
}

// `value` under `key` in a one-key entry, read as a record reads its
// optional block: keys normalised, then a plain null absent and anything
// else the block.
template <class Block>
config::Decoded<std::optional<Block>> read_under(std::string_view key, const config::Node& value) {
  auto entry = config::normalize_option_keys(map_of(key, value));
  if (!entry) return std::unexpected(std::move(entry.error()));
  const config::Node* node = entry->find(key);
  if (node == nullptr) return std::optional<Block>();
  return config::OptionShape<std::optional<Block>>::read(*node, config::DecodeContext());
}

// One row: the value as written, and the block it gives (none: absent) or
// the reason the read fails with.
template <class Block>
struct BlockCase {
  config::Node value;
  std::optional<Block> want;
  std::string_view error = {};
};

template <class Block>
void check_block_cases(std::string_view key, std::span<const BlockCase<Block>> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(key) + ": " + config::debug_text(c.value));
    const auto got = read_under<Block>(key, c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().reason(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->has_value(), c.want.has_value());
    if (got->has_value() && c.want.has_value()) {
      EXPECT_TRUE(**got == *c.want);
    }
  }
}

}  // namespace vexa::outbound::options::block_test
