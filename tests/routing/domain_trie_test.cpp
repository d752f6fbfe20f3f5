#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "routing/domain_trie.hpp"

namespace vexa::routing {
namespace {

TEST(SplitDomainLabels, ValidatesAndLowerCases) {
  using Labels = std::vector<std::string>;
  EXPECT_EQ(split_domain_labels("A.B.c"), (Labels{"a", "b", "c"}));
  EXPECT_EQ(split_domain_labels(".b.c"), (Labels{"", "b", "c"}));
  EXPECT_EQ(split_domain_labels("+.b"), (Labels{"+", "b"}));
  EXPECT_EQ(split_domain_labels("\u0130.c"), (Labels{"i", "c"}));
  for (const char* bad : {"", "b.c.", "a..b", " a.b", "a.b\t", "\u3000a", "a\u00a0", "."})
    EXPECT_FALSE(split_domain_labels(bad).has_value()) << bad;
}

TEST(DomainTrie, SearchOrderAndWildcards) {
  DomainTrie<int> trie;
  EXPECT_TRUE(trie.insert("+.b.c", 1));
  EXPECT_TRUE(trie.insert(".d.c", 2));
  EXPECT_TRUE(trie.insert("*.e.c", 3));
  EXPECT_TRUE(trie.insert("a.e.c", 4));
  EXPECT_TRUE(trie.insert("x.*.f.c", 5));
  EXPECT_TRUE(trie.insert("G.C", 6));
  EXPECT_TRUE(trie.insert("g.c", 7));  // the second value wins
  EXPECT_FALSE(trie.insert("bad..c", 8));
  struct Case {
    const char* query;
    std::optional<int> value;
  };
  const Case cases[] = {
      {"b.c", 1},      {"x.y.b.c", 1},      {"b.d", std::nullopt}, {"xb.c", std::nullopt},
      {"d.c", std::nullopt}, {"a.d.c", 2},  {"a.b.d.c", 2},        {"a.e.c", 4},
      {"z.e.c", 3},    {"e.c", std::nullopt}, {"x.z.e.c", std::nullopt}, {"a.f.c", std::nullopt},
      {"x.q.f.c", 5},  {"g.C", 7},           {".d.c", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto* node = trie.search(c.query);
    EXPECT_EQ(node ? std::optional<int>(*node->data) : std::nullopt, c.value) << c.query;
  }
}

TEST(DomainTrie, ReversedDomainsRestoreThePlusForm) {
  DomainTrie<bool> trie;
  trie.insert("+.b.c", true);
  trie.insert("\u00e9.x", true);
  auto got = trie.reversed_domains();
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"c.b", "c.b.+", "x.\u00e9"}));
  DomainTrie<bool> plus;
  plus.insert("+", true);
  EXPECT_EQ(plus.reversed_domains(), std::vector<std::string>{""});
}

}  // namespace
}  // namespace vexa::routing
