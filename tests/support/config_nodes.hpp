// Configuration trees as tests write them: text scalars, mapping entries
// and whole YAML documents.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "config/node.hpp"
#include "config/yaml_document.hpp"

namespace vexa::testing {

inline config::Node str(std::string s) { return config::Node::string(std::move(s)); }

inline config::NodeEntry entry(std::string key, config::Node value) {
  return config::NodeEntry{str(std::move(key)), std::move(value)};
}

// The document `text` holds; a text that does not load fails the test and
// gives a null.
inline config::Node yaml(std::string_view text) {
  auto doc = config::load_yaml(text);
  EXPECT_TRUE(doc.has_value()) << text << ": " << doc.error().message();
  return doc ? *doc : config::Node();
}

}  // namespace vexa::testing
