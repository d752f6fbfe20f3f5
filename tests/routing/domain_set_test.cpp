/*
 * Bakes small and large tries into DomainSet and checks the stored vectors, the lookups and the
 * second way of building, through DomainKeyArena. Patterns go into a DomainTrie first, from_trie
 * turns the trie into label bytes, a label bitmap and leaf bits, and contains() then answers from
 * these. The trie serves as the oracle for the large sets, while short pattern lists have their
 * answers written out by hand. Vectors that no bake would give are handed straight to
 * from_vectors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routing/domain_set.hpp"

namespace vexa::routing {
namespace {

DomainSet set_of(std::initializer_list<const char*> patterns) {
  // A refused pattern fails the test here by name, so a later lookup mismatch cannot come from a
  // pattern that silently went missing.
  DomainTrie<bool> trie;
  for (const char* p : patterns) EXPECT_TRUE(trie.insert(p, true)) << p;
  auto set = DomainSet::from_trie(trie);
  EXPECT_TRUE(set.has_value());
  return std::move(*set);
}

TEST(DomainSet, EncodesLevelOrder) {
  const DomainSet plus = set_of({"+.b.c"});
  const auto plus_labels = plus.labels();
  EXPECT_EQ(std::string(plus_labels.begin(), plus_labels.end()), "c.b.+");
  // Each node in level order writes a 0 per outgoing label and then a 1. The keys "c.b" and
  // "c.b.+" give 01 01 01 01 01 1, so bits 1, 3, 5, 7, 9 and 10 are set: 0x6AA.
  EXPECT_EQ(plus.label_bitmap(), std::vector<std::uint64_t>{0x6AA});
  // Nodes count from the root as 0, so "c.b" is node 3 and "c.b.+" is node 5: 0x08 + 0x20 = 0x28.
  EXPECT_EQ(plus.leaves(), std::vector<std::uint64_t>{0x28});
  // Entry i counts the set bits before word i, and the last entry is the total, here one for each
  // of the six nodes.
  EXPECT_EQ(plus.rank_prefix(), (std::vector<std::uint64_t>{0, 6}));
  const DomainSet star = set_of({"b.c", "*.d.c"});
  const auto star_labels = star.labels();
  EXPECT_EQ(std::string(star_labels.begin(), star_labels.end()), "c.bd.*");
  // Node 2 ("c.") has two labels, b and d, and writes 001, while the childless leaf "c.b" writes a
  // lone 1. The whole is 01 01 001 1 01 01 1, low bit first.
  EXPECT_EQ(star.label_bitmap(), std::vector<std::uint64_t>{0x1ACA});
  EXPECT_EQ(star.leaves(), std::vector<std::uint64_t>{0x48});
  EXPECT_EQ(star.rank_prefix(), (std::vector<std::uint64_t>{0, 7}));
}

TEST(DomainSet, LookupsKeepTheTrieMeaning) {
  struct Case {
    std::initializer_list<const char*> patterns;
    std::vector<std::pair<const char*, bool>> queries;
  };
  // "*" stands for exactly one label, a leading "." for one or more, and a leading "+." for none
  // or more. A lone "+" leaves the empty key, which makes the root a leaf, so just the empty name
  // matches.
  const Case cases[] = {
      {{"b.c", "*.d.c"}, {{"b.c", true}, {"x.d.c", true}, {"d.c", false}, {"x.b.c", false}}},
      {{"b.c"},
       {{"b.c", true}, {"B.C", true}, {"b.C", true}, {"a.b.c", false}, {"c", false}, {"b.c.", false}, {"", false}}},
      {{"+.b.c"}, {{"b.c", true}, {"x.y.b.c", true}, {"xb.c", false}}},
      {{".b.c"}, {{"a.b.c", true}, {"b.c", false}}},
      {{"*.b.c"}, {{"a.b.c", true}, {"b.c", false}, {"x.a.b.c", false}}},
      {{"a.*.c"}, {{"a.b.c", true}, {"a.c", false}, {"b.c", false}}},
      {{"a.+.c"}, {{"x.c", true}, {"y.x.c", true}, {"x.d", false}}},  // a "+" edge takes any rest
      {{"+"}, {{"", true}, {"anything", false}}},
      {{"b.c", "+.b.c"}, {{"b.c", true}, {"z.b.c", true}}},
      {{"\u00e9t\u00e9.fr"}, {{"\u00c9T\u00c9.FR", true}, {"ete.fr", false}}},
  };
  for (const auto& c : cases) {
    const DomainSet set = set_of(c.patterns);
    for (const auto& [query, in] : c.queries)
      EXPECT_EQ(set.contains(query), in) << *c.patterns.begin() << " ? " << query;
  }
  // Without keys there is no set at all, rather than a set that matches nothing.
  EXPECT_FALSE(DomainSet::from_trie(DomainTrie<bool>()).has_value());
}

TEST(DomainSet, ManyKeysAgreeWithTheTrie) {
  DomainTrie<bool> trie;
  std::vector<std::string> names;
  // 7919 and 10007 share no factor, so the 3000 numbers are all different. For i = 1 the name is
  // "n7919.t1".
  for (int i = 0; i < 3000; ++i) {
    std::string name =
        "n" + std::to_string(i * 7919 % 10007) + (i % 3 == 0 ? ".sub" : "") + ".t" + std::to_string(i % 17);
    names.push_back(name);
    trie.insert(i % 2 == 0 ? "+." + name : name, true);
  }
  const DomainSet set = *DomainSet::from_trie(trie);
  for (const auto& name : names) {
    // The four queries are the name itself, a subdomain (a hit for the "+." half), a changed last
    // label and a changed first label.
    for (const std::string& q : {name, "x." + name, name + "x", "q" + name}) {
      EXPECT_EQ(set.contains(q), trie.search(q) != nullptr) << q;
    }
  }
}

// Enough nodes that select runs from many hints; "*" patterns spread through
// the set send lookups back to far-off wildcard children. Queries stay one
// label below a "*", where the set and the trie mean the same.
TEST(DomainSet, LargeSetsWithWildcardsAgreeWithTheTrie) {
  DomainTrie<bool> trie;
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) {
    // The product reaches 2,094,475,271 at i = 19999 and still fits a 32-bit int; past i = 20505
    // it would overflow.
    std::string name = "h" + std::to_string(i * 104729 % 50021) + ".t" + std::to_string(i % 23);
    const int form = i % 5;
    // The pattern is built from name before the push_back below moves the string away.
    trie.insert(form == 0 ? "*." + name : form == 1 ? "+." + name : name, true);
    names.push_back(std::move(name));
  }
  const DomainSet set = *DomainSet::from_trie(trie);
  ASSERT_GT(set.label_bitmap().size(), 64u);
  for (const auto& name : names) {
    for (const std::string& q : {name, "w." + name, "w" + name, name.substr(1)})
      EXPECT_EQ(set.contains(q), trie.search(q) != nullptr) << q;
  }
}

TEST(DomainSet, DamagedVectorsStayInBounds) {
  // No bit is set in the bitmap, so no node ever ends, and the leaf bits claim every node. The
  // answers mean nothing here; the lookups just have to return.
  const DomainSet set = DomainSet::from_vectors({~std::uint64_t{0}}, {0x0}, {'c', '*', '.'});
  for (const char* q : {"a.c", "c", "x.y.z", "", "*", "c.*"}) (void)set.contains(q);
  const DomainSet empty = DomainSet::from_vectors({}, {}, {});
  EXPECT_FALSE(empty.contains("a"));
  EXPECT_FALSE(empty.contains(""));
  // The set bit at position 0 ends the root before it has a label, so a lookup fails on its first
  // character.
  const DomainSet ones = DomainSet::from_vectors({}, {~std::uint64_t{0}, ~std::uint64_t{0}}, {'.', '.'});
  EXPECT_FALSE(ones.contains("a.b"));
}

}  // namespace
}  // namespace vexa::routing

namespace vexa::routing {
namespace {

// The arena of checked keys bakes to the very vectors a trie of the same
// patterns bakes to, and refuses what the trie refuses.
TEST(DomainKeyArena, BakesAsTheTrieDoes) {
  const std::vector<std::vector<std::string>> lists = {
      {"+.b.c"},
      {"b.c", "*.d.c"},
      {"a.com", "A.COM", "+.a.com", "*.x.a.com", ".dot.org", "+", "*", "xn--caf-dma.fr", "caf\xc3\xa9.fr",
       "\xc4\xb0stanbul.tr", "b.c", "+.b.c", "deep.er.still.b.c"},
      {"", "a..b", "a.b.", " a.b", "ok.net", "+.", "*.*.w"},
  };
  for (const auto& list : lists) {
    DomainTrie<bool> trie;
    DomainKeyArena arena;
    for (const auto& pattern : list) {
      const bool trie_took = trie.insert(pattern, true);
      EXPECT_EQ(append_reversed_keys(pattern, arena), trie_took) << pattern;
    }
    const auto from_trie = DomainSet::from_trie(trie);
    // The arena holds keys in the order they were added, repeats included ("a.com" and "A.COM"
    // give the same key), so equal vectors also show that the bake sorts and drops duplicates.
    const auto from_arena = DomainSet::from_key_arena(arena);
    ASSERT_EQ(from_trie.has_value(), from_arena.has_value()) << list.front();
    if (!from_trie) continue;
    EXPECT_EQ(from_trie->leaves(), from_arena->leaves()) << list.front();
    EXPECT_EQ(from_trie->label_bitmap(), from_arena->label_bitmap()) << list.front();
    EXPECT_EQ(from_trie->labels(), from_arena->labels()) << list.front();
    EXPECT_EQ(from_trie->rank_prefix(), from_arena->rank_prefix()) << list.front();
  }
  EXPECT_FALSE(DomainSet::from_key_arena(DomainKeyArena()).has_value());
}

}  // namespace
}  // namespace vexa::routing
