#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "routing/domain_keys.hpp"
#include "routing/domain_set.hpp"

namespace vexa::routing {
namespace {

void expect_same_set(const std::optional<DomainSet>& want, const std::optional<DomainSet>& got,
                     const std::string& what) {
  ASSERT_EQ(want.has_value(), got.has_value()) << what;
  if (!want) return;
  EXPECT_EQ(want->leaves(), got->leaves()) << what;
  EXPECT_EQ(want->label_bitmap(), got->label_bitmap()) << what;
  EXPECT_EQ(want->labels(), got->labels()) << what;
  EXPECT_EQ(want->memory_bytes(), got->memory_bytes()) << what;
}

// The patterns written one per line into one text, handed over as views
// into it (every other one, with `mixed`, as a copy from elsewhere): the
// list must take and refuse what the trie does and bake to its vectors.
void expect_bakes_as_the_trie(const std::vector<std::string>& patterns, bool mixed) {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& p : patterns) {
    spans.emplace_back(text.size(), p.size());
    text += p;
    text += '\n';
  }
  DomainTrie<bool> trie;
  DomainKeyList list(text);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const std::string_view in_place = std::string_view(text).substr(spans[i].first, spans[i].second);
    const std::string copy(in_place);
    const bool took = mixed && i % 2 == 1 ? list.add(copy) : list.add(in_place);
    EXPECT_EQ(took, trie.insert(patterns[i], true)) << "[" << patterns[i] << "]";
  }
  expect_same_set(DomainSet::from_trie(trie), DomainSet::from_key_list(list),
                  patterns.empty() ? std::string("(none)") : patterns.front());
}

TEST(DomainKeyList, BakesAsTheTrieDoes) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"+.b.c"},
      {"b.c", "*.d.c"},
      // Case, the three wildcard forms, repeats of one key in different
      // spellings, and the lone "+" whose key is empty.
      {"a.com", "A.COM", "+.a.com", "+.A.Com", "*.x.a.com", ".dot.org", ".DOT.org", "+.dot.org", "+", "*", "b.c",
       "+.b.c", "deep.er.still.b.c"},
      // Shapes read in place next to the refused ones and the
      // non-ASCII ones, which take the checked way.
      {"",
       "a..b",
       "a.b.",
       " a.b",
       "a.b ",
       "a\tb",
       "ok.net",
       "+.",
       ".",
       "..a",
       "+..a",
       "*.*.w",
       "+.+.x",
       "a.+.c",
       "xn--caf-dma.fr",
       "caf\xc3\xa9.fr",
       "\xc4\xb0stanbul.tr",
       "CAF\xc3\x89.FR",
       "a\xc2\xa0",
       "\xe2\x80\x83z.b",
       "x\x01y.z",
       "~!$%&'()*,;=?@[]^`{|}.x",
       "_dmarc.a.b"},
      // Keys past the eight bytes the sort compares first, sharing them.
      {"aaaaaaaa.com", "baaaaaaa.com", "aaaaaaaaa.com", "x.aaaaaaaa.com", "+.aaaaaaaa.com", "moc.aaaaaaaa.com",
       "aaaaaaa.com", "a.aaaaaaa.com", "-aaaaaaa.com", "+.aaaaaaa.com"},
      {std::string(300, 'q') + ".long", "+." + std::string(300, 'q') + ".long", std::string(299, 'q') + ".long",
       "+." + std::string(300, 'Q') + ".LONG"},
  };
  for (const auto& list : lists) {
    expect_bakes_as_the_trie(list, false);
    expect_bakes_as_the_trie(list, true);
  }
}

// Seeded lists over an alphabet that makes keys share long prefixes, with
// every form, case and a few bytes that are not ASCII.
TEST(DomainKeyList, SeededListsBakeAsTheTrieDoes) {
  std::mt19937 rng(7);
  const std::string alphabet = "abAB.-*+_\xc3\xa9";
  for (int round = 0; round < 6; ++round) {
    std::vector<std::string> patterns;
    for (int i = 0; i < 4000; ++i) {
      std::string p;
      const int n = 1 + static_cast<int>(rng() % (round < 3 ? 8 : 24));
      for (int k = 0; k < n; ++k) p += alphabet[rng() % alphabet.size()];
      const unsigned form = rng() % 6;
      if (form == 0) p = "+." + p;
      if (form == 1) p = "." + p;
      patterns.push_back(std::move(p));
    }
    expect_bakes_as_the_trie(patterns, round % 2 == 1);
  }
}

TEST(DomainKeyList, RefusesAfterTheSortAndStaysEmptyWithoutKeys) {
  const std::string text = "a.b\nc.d\n";
  DomainKeyList list(text);
  EXPECT_TRUE(list.add(std::string_view(text).substr(0, 3)));
  list.sort_distinct();
  EXPECT_FALSE(list.add(std::string_view(text).substr(4, 3)));
  EXPECT_EQ(list.size(), 1u);
  DomainKeyList none;
  EXPECT_FALSE(DomainSet::from_key_list(none).has_value());
  DomainKeyList refused(text);
  EXPECT_FALSE(refused.add("a..b"));
  EXPECT_FALSE(DomainSet::from_key_list(refused).has_value());
}

// Labels handed over one at a time end in the form the whole labels would
// take (packed, or plain where escaped bytes pass 1/32), whatever count was
// announced and whether or not it sized the storage.
TEST(DomainSetLabels, PackedAsTheyArriveAsWhole) {
  const auto with_escapes = [](std::size_t n, std::size_t escapes, bool early) {
    std::vector<std::uint8_t> v(n, 'a');
    for (std::size_t i = 0; i < escapes; ++i) v[early ? i : n - 1 - i] = static_cast<std::uint8_t>(0x80 + i % 64);
    return v;
  };
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {},
      {'c', '.', 'b', '.', '+'},
      with_escapes(3200, 100, true),   // exactly the share: packed
      with_escapes(3200, 101, true),   // one more: plain
      with_escapes(3200, 101, false),  // the same, found only at the end
      with_escapes(3200, 3200, true),
      with_escapes(20011, 7, false),
  };
  for (const auto& labels : inputs) {
    const DomainSet whole = DomainSet::from_vectors({0x1}, {0x2}, labels);
    for (const std::uint64_t announced : {std::uint64_t{labels.size()}, std::uint64_t{0},
                                          std::uint64_t{labels.size() / 2}, std::uint64_t{labels.size() * 2 + 5}}) {
      // Pieces of 0 stand for single bytes; the others end off a word's
      // edge, as reads of a file do.
      const std::pair<bool, std::size_t> ways[] = {{true, 0}, {false, 0}, {false, 13}, {false, 4096}, {true, 7}};
      for (const auto& [sized, piece] : ways) {
        DomainSet::LabelPacker packer(announced, sized);
        if (piece == 0) {
          for (const std::uint8_t b : labels) packer.push(b);
        } else {
          for (std::size_t at = 0; at < labels.size(); at += piece)
            packer.push(std::span(labels).subspan(at, std::min<std::size_t>(piece, labels.size() - at)));
        }
        const DomainSet got = DomainSet::from_packed({0x1}, {0x2}, std::move(packer));
        const std::string what = std::to_string(labels.size()) + " announced " + std::to_string(announced) +
                                 " in pieces of " + std::to_string(piece);
        EXPECT_EQ(got.labels(), labels) << what;
        EXPECT_EQ(got.memory_bytes(), whole.memory_bytes()) << what;
      }
    }
    // Placed out of order, as the bake writes each level at its own
    // cursor: escapes may come before the places they follow, and the
    // switch to plain may come with places still unwritten.
    std::vector<std::size_t> order(labels.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<std::vector<std::size_t>> orders = {order};
    std::ranges::reverse(order);
    orders.push_back(order);
    std::ranges::shuffle(order, std::mt19937(7));
    orders.push_back(order);
    for (const auto& o : orders) {
      auto packer = DomainSet::LabelPacker::placed(labels.size());
      for (const std::size_t i : o) packer.place(i, labels[i]);
      const DomainSet got = DomainSet::from_packed({0x1}, {0x2}, std::move(packer));
      const std::string what =
          std::to_string(labels.size()) + " placed from " + (o.empty() ? "-" : std::to_string(o.front()));
      EXPECT_EQ(got.labels(), labels) << what;
      EXPECT_EQ(got.memory_bytes(), whole.memory_bytes()) << what;
    }
  }
}

}  // namespace
}  // namespace vexa::routing
