// Proxy-group entries: the weakly typed record, the keys read as written,
// and the build order with its refusals.
#include "config/raw_group.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/raw_config.hpp"

namespace vexa::config {
namespace {

// Parses a document that holds nothing but a proxy-groups list, so callers pass list items already
// indented by two spaces. A document that fails to load is recorded as a failed expectation and
// yields an empty vector; the at(0) calls of the callers then throw instead of reading past the
// end.
std::vector<Node> groups(const std::string& yaml) {
  auto raw = unmarshal_raw_config("proxy-groups:\n" + yaml);
  EXPECT_TRUE(raw.has_value()) << (raw ? "" : raw.error().message());
  return raw ? raw->proxy_groups : std::vector<Node>{};
}

Decoded<GroupCommonOption> option(const std::string& entry) {
  auto g = groups("  - " + entry + "\n");
  return decode<GroupCommonOption>(group_mapping_from_entries(g.at(0)));
}

TEST(GroupEntry, WeakValuesAndCaseFoldedKeys) {
  // Name wins over name because it is written first. The fraction of timeout is cut off (2.5 gives
  // 2), the number 8080 becomes text, and a null hidden stays unset instead of turning false.
  auto o = option(
      "{Name: a, name: b, TYPE: url-test, proxies: [1, x], interval: '30', timeout: 2.5, lazy: 0, "
      "disable-udp: 1, url: 8080, hidden: ~}");
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(o->name, "a") << "the first of two keys equal but for case";
  EXPECT_EQ(o->type, "url-test");
  EXPECT_EQ(o->proxies, (std::vector<std::string>{"1", "x"}));
  EXPECT_EQ(o->interval, 30);
  EXPECT_EQ(o->timeout, 2);
  EXPECT_FALSE(o->is_lazy());
  EXPECT_TRUE(o->disable_udp.value_or(false));
  EXPECT_EQ(o->url, "8080");
  EXPECT_FALSE(o->hidden.has_value());
  // A null lazy leaves the default, which is true, while lazy: 0 above gives false.
  EXPECT_TRUE(option("{name: a, type: select, lazy: ~}")->is_lazy());
  EXPECT_FALSE(option("{name: a}").has_value());
  EXPECT_FALSE(option("{name: a, type: select, interval: [1]}").has_value());
  EXPECT_FALSE(option("{name: a, type: select, lazy: 'yes'}").has_value());
}

TEST(GroupEntry, ToleranceAndStrategyByTheirExactKeys) {
  struct Case {
    std::string entry;
    std::uint16_t tolerance;
  };
  // Integers wrap to 16 bits instead of being refused: -1 becomes 65535 and 70000 - 65536 = 4464.
  // Quoted numbers, fractions and keys in another case give 0, unlike in the weakly read record.
  for (const Case& c : std::vector<Case>{{"{tolerance: 50}", 50},
                                         {"{tolerance: -1}", 65535},
                                         {"{tolerance: 70000}", 4464},
                                         {"{tolerance: '50'}", 0},
                                         {"{Tolerance: 50}", 0},
                                         {"{tolerance: 1.5}", 0}})
    EXPECT_EQ(parse_url_test_tolerance(groups("  - " + c.entry + "\n").at(0)), c.tolerance) << c.entry;
  EXPECT_EQ(load_balance_strategy(groups("  - {strategy: round-robin}\n").at(0)), "round-robin");
  // A strategy that is not a string gets the same default as a missing key.
  EXPECT_EQ(load_balance_strategy(groups("  - {strategy: 5}\n").at(0)), "consistent-hashing");
  EXPECT_EQ(load_balance_strategy(groups("  - {a: b}\n").at(0)), "consistent-hashing");
}

// Reads the names from g after the call, since the groups are reordered in place. A refusal comes
// back as a single element starting with "error: ", seven characters that the refusal cases below
// cut off with substr(7).
std::vector<std::string> order(const std::string& yaml) {
  auto g = groups(yaml);
  auto r = order_proxy_groups(g);
  if (!r) return {"error: " + r.error().message()};
  std::vector<std::string> names;
  for (const Node& n : g) names.emplace_back(n.find("name")->as_string());
  return names;
}

TEST(GroupOrder, MembersComeFirstAndLoopsAreNamed) {
  const auto before = [](const std::vector<std::string>& v, const std::string& a, const std::string& b) {
    return std::ranges::find(v, a) < std::ranges::find(v, b);
  };
  // A needs B and B needs C, so C, B, A is the required order. The member p names no group and the
  // repeated C must not count as a loop; D may stand anywhere.
  auto v = order("  - {name: A, proxies: [B, p]}\n  - {name: B, proxies: [C, C]}\n  - {name: C}\n  - {name: D}\n");
  ASSERT_EQ(v.size(), 4u) << v.at(0);
  EXPECT_TRUE(before(v, "C", "B") && before(v, "B", "A"));

  struct Case {
    std::string yaml;
    std::vector<std::string> want;  // one of these messages
  };
  const std::string loop = "loop is detected in ProxyGroup, please check following ProxyGroups: ";
  // C depends on the loop of A and B but is not part of it, so the message must leave it out. The
  // loop may be entered at either group, hence two accepted texts.
  const std::vector<Case> cases = {
      {"  - {name: A, proxies: [B]}\n  - {name: B, proxies: [A, p]}\n  - {name: C, proxies: [A]}\n",
       {loop + "[A B]", loop + "[B A]"}},
      {"  - {name: A, proxies: [A]}\n", {loop + "[A]"}},
      {"  - {name: X, proxies: [Y]}\n  - {name: X}\n", {"ProxyGroup X: duplicate group name"}},
      {"  - {name: X, proxies: p}\n", {"ProxyGroup X: proxies is not a slice"}},
  };
  for (const auto& c : cases) {
    auto got = order(c.yaml);
    ASSERT_EQ(got.size(), 1u) << c.yaml;
    EXPECT_NE(std::ranges::find(c.want, got[0].substr(7)), c.want.end()) << got[0];
  }
}

}  // namespace
}  // namespace vexa::config
