// Entries of the Shadowsocks family as tables: read into their record, or
// through the dispatch as a configuration's apply hands them over.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "config/option_record.hpp"
#include "config/yaml_document.hpp"
#include "hub/parse_proxy.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::ss_family {

// `keys` added to an entry of the required keys, or a whole entry when it
// starts with '{'; the record that gives (the minimal one changed by
// `want`), or, without `want`, the reason the read fails with.
template <class R>
struct RecordCase {
  std::string keys;
  std::function<void(R&)> want = nullptr;
  std::string error = {};
};

// `required` is the entry's required keys, without the closing brace.
inline std::string entry_text(std::string_view required, const std::string& keys) {
  if (keys.starts_with("{")) return keys;
  return std::string(required) + (keys.empty() ? "" : ", " + keys) + "}";
}

template <class R>
config::Decoded<R> decode_text(const std::string& text) {
  auto doc = config::load_yaml(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return config::decode_option<R>(doc ? *doc : config::Node());
}

template <class R>
void check_record_cases(std::string_view required, const R& minimal, std::span<const RecordCase<R>> cases) {
  for (const auto& c : cases) {
    const std::string text = entry_text(required, c.keys);
    SCOPED_TRACE(text);
    const auto got = decode_text<R>(text);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().reason(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    R want = minimal;
    c.want(want);
    EXPECT_TRUE(*got == want);
  }
}

struct EntryRefusal {
  std::string entry;  // one YAML entry
  std::string error;
};

inline void expect_refusals(std::span<const EntryRefusal> cases) {
  vexa::testing::TestRuntime t{1};
  const options::OutboundDeps deps{.runtime = t.runtime_ptr()};
  for (const auto& c : cases) {
    auto node = config::load_yaml(c.entry);
    ASSERT_TRUE(node.has_value()) << c.entry;
    const auto got = hub::parse_proxy(*node, hub::ParseProxyOptions{}, deps);
    ASSERT_FALSE(got.has_value()) << c.entry;
    EXPECT_EQ(got.error().message(), c.error) << c.entry;
  }
}

}  // namespace vexa::outbound::ss_family
