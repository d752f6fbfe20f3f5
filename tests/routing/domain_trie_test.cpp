/*
 * Checks how domain text becomes labels, how the trie stores and finds patterns, and how patterns
 * become reversed keys in an arena. Splitting lower-cases the text and refuses malformed names,
 * insert reports such refusals, and search returns a node, or null for a miss. The last test runs
 * two key builders side by side on the same patterns, one for short ASCII text and one that goes
 * through the labels, and compares what each leaves in its arena.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "routing/domain_trie.hpp"

namespace vexa::routing {
namespace {

TEST(SplitDomainLabels, ValidatesAndLowerCases) {
  using Labels = std::vector<std::string>;
  EXPECT_EQ(split_domain_labels("A.B.c"), (Labels{"a", "b", "c"}));
  // An empty label is accepted at the front, where it marks the subdomain wildcard, but not in the
  // middle or at the end.
  EXPECT_EQ(split_domain_labels(".b.c"), (Labels{"", "b", "c"}));
  EXPECT_EQ(split_domain_labels("+.b"), (Labels{"+", "b"}));
  // U+0130 becomes a plain "i", without the combining dot that full Unicode lower-casing would
  // add.
  EXPECT_EQ(split_domain_labels("\u0130.c"), (Labels{"i", "c"}));
  // White space at either end is refused, including the non-ASCII U+3000 and U+00A0.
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
  // An exact label wins over "*": "a.e.c" gives 4, and "z.e.c" falls back to 3. "x.z.e.c" misses
  // because "*" covers one label. ".d.c" is fine as a pattern but finds nothing as a query.
  const Case cases[] = {
      {"b.c", 1},
      {"x.y.b.c", 1},
      {"b.d", std::nullopt},
      {"xb.c", std::nullopt},
      {"d.c", std::nullopt},
      {"a.d.c", 2},
      {"a.b.d.c", 2},
      {"a.e.c", 4},
      {"z.e.c", 3},
      {"e.c", std::nullopt},
      {"x.z.e.c", std::nullopt},
      {"a.f.c", std::nullopt},
      {"x.q.f.c", 5},
      {"g.C", 7},
      {".d.c", std::nullopt},
      {"", std::nullopt},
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
  // Sorted so that the check does not depend on the order in which the trie is walked.
  std::ranges::sort(got);
  // "+.b.c" comes back as two keys, the bare domain and its "+" form. Reversal goes by character,
  // so the two UTF-8 bytes of U+00E9 keep their order.
  EXPECT_EQ(got, (std::vector<std::string>{"c.b", "c.b.+", "x.\u00e9"}));
  DomainTrie<bool> plus;
  plus.insert("+", true);
  EXPECT_EQ(plus.reversed_domains(), std::vector<std::string>{""});
}

}  // namespace
}  // namespace vexa::routing

namespace vexa::routing {
namespace {

// The ASCII path gives the labels path's keys and verdicts, byte for byte,
// and declines only text it does not handle.
TEST(DomainKeyArena, AsciiPathKeysAsTheLabelsPathDoes) {
  // The runs of 256 and 257 letters sit on either side of the longest text the ASCII path takes.
  // The last entry passes its length, since a plain literal would end at the zero byte.
  std::vector<std::string> patterns = {"+",
                                       "+.",
                                       "+.+",
                                       ".+",
                                       "+..a",
                                       ".",
                                       "..",
                                       ".a",
                                       "a.",
                                       "a..b",
                                       " a",
                                       "a ",
                                       "\ta.b",
                                       "a.b\r",
                                       "A.B",
                                       "*.x.COM",
                                       "+.*",
                                       "*",
                                       "+.a.b",
                                       "a+.b",
                                       "x.+",
                                       ".dot.org",
                                       "+.-_.9",
                                       std::string(256, 'a'),
                                       std::string(257, 'a'),
                                       "caf\xc3\xa9.fr",
                                       " caf\xc3\xa9",
                                       "\xc4\xb0.tr",
                                       std::string("a\0b", 3)};
  std::mt19937 rng(3);
  const std::string_view alphabet = "aZ.+*- \t";
  // Lengths run from 0 to 8 over few characters, so stray dots, wildcards and outer blanks come up
  // often.
  for (int i = 0; i < 5000; ++i) {
    std::string p(rng() % 9, 'a');
    for (char& c : p) c = alphabet[rng() % alphabet.size()];
    patterns.push_back(std::move(p));
  }
  for (const auto& pattern : patterns) {
    DomainKeyArena fast, general;
    // Both arenas start with one key of three bytes, so a builder that counted ends from zero, or
    // cut the arena back too far on a refusal, would show.
    fast.bytes = general.bytes = "pre";
    fast.ends = general.ends = {3};
    const auto took = append_ascii_reversed_keys(pattern, fast);
    const bool general_took = append_label_reversed_keys(pattern, general);
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // as ASCII.
    const bool ascii = std::ranges::all_of(pattern, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // An empty result means the path declined the text, which is not a refusal; a refusal is a
    // result holding false. Declining is allowed just for empty, non-ASCII or over-long patterns.
    if (!took) {
      EXPECT_TRUE(!ascii || pattern.empty() || pattern.size() > 256) << pattern;
      continue;
    }
    // Bytes and ends are compared after refusals too, so both paths must leave the arena in the
    // same state.
    EXPECT_EQ(*took, general_took) << pattern;
    EXPECT_EQ(fast.bytes, general.bytes) << pattern;
    EXPECT_EQ(fast.ends, general.ends) << pattern;
  }
}

}  // namespace
}  // namespace vexa::routing
