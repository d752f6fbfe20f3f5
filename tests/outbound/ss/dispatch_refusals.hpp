// Entries of the Shadowsocks family through the dispatch, as a
// configuration's apply hands them over: each is refused with its text.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "config/yaml_document.hpp"
#include "hub/parse_proxy.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::ss_family {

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
