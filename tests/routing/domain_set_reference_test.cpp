// The set's lookup against a plain transcription of its walk over the three
// stored vectors (rank by the prefix table, select by binary search over
// it): the set's own rank directory, select hints and in-place keys must
// answer exactly as that does, on built sets and on arbitrary vectors such
// as a damaged file gives.
#include <gtest/gtest.h>

#include <bit>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "routing/domain_set.hpp"

namespace vexa::routing {
namespace {

class ReferenceWalk {
 public:
  explicit ReferenceWalk(const DomainSet& set)
      : leaves_(set.leaves()), bitmap_(set.label_bitmap()), labels_(set.labels()), prefix_(set.rank_prefix()) {}

  bool contains(std::string_view domain) const {
    const std::string key = lowercase_chars(reverse_chars(domain));
    if (key.empty()) return bit(leaves_, 0);
    std::vector<std::pair<std::uint64_t, std::size_t>> stack;
    std::uint64_t node = 0, pos = 0;
    std::size_t i = 0;
    const std::uint64_t n = labels_.size();
    while (i < key.size()) {
      char c = key[i];
      for (bool matched = false; !matched;) {
        if (pos / 64 < bitmap_.size() && bit(bitmap_, pos)) {
          if (stack.empty()) return false;
          const auto [wpos, windex] = stack.back();
          stack.pop_back();
          const std::uint64_t child = wpos + 1 - rank1(wpos + 1);
          const std::uint64_t start = select1(child - 1) + 1;
          std::size_t j = key.find('.', windex);
          if (j == std::string::npos) j = key.size();
          if (j == key.size()) {
            if (bit(leaves_, child)) return true;
            continue;
          }
          std::uint64_t p = start;
          while (p - child < n && labels_[p - child] != '.') ++p;
          if (p - child >= n) return false;
          pos = p, node = child, i = j, c = '.';
          continue;
        }
        if (pos - node >= n) return false;
        const char b = static_cast<char>(labels_[pos - node]);
        if (b == '*') {
          stack.emplace_back(pos, i);
          ++pos;
        } else if (b == '+') {
          return true;
        } else if (b == c) {
          matched = true;
        } else {
          ++pos;
        }
      }
      node = pos + 1 - rank1(pos + 1);
      pos = select1(node - 1) + 1;
      ++i;
    }
    return bit(leaves_, node);
  }

 private:
  static bool bit(const std::vector<std::uint64_t>& v, std::uint64_t i) {
    return i / 64 < v.size() && ((v[i / 64] >> (i % 64)) & 1) != 0;
  }
  std::uint64_t rank1(std::uint64_t q) const {
    const std::uint64_t w = std::min<std::uint64_t>(q / 64, bitmap_.size());
    std::uint64_t r = prefix_[w];
    if (q % 64 != 0 && q / 64 < bitmap_.size())
      r += std::popcount(bitmap_[q / 64] & ((std::uint64_t{1} << (q % 64)) - 1));
    return r;
  }
  std::uint64_t select1(std::uint64_t k) const {
    std::size_t lo = 0, hi = bitmap_.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (prefix_[mid + 1] > k) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    if (lo == bitmap_.size()) return 64 * bitmap_.size();
    std::uint64_t word = bitmap_[lo];
    for (std::uint64_t m = k - prefix_[lo]; m > 0; --m) word &= word - 1;
    return 64 * lo + static_cast<std::uint64_t>(std::countr_zero(word));
  }

  const std::vector<std::uint64_t>& leaves_;
  const std::vector<std::uint64_t>& bitmap_;
  const std::vector<std::uint8_t> labels_;
  std::vector<std::uint64_t> prefix_;
};

// The bake as a queue of key ranges, one node per range in queue order.
struct ReferenceVectors {
  std::vector<std::uint64_t> leaves, bitmap;
  std::vector<std::uint8_t> labels;
};

ReferenceVectors reference_bake(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  ReferenceVectors out;
  const auto set = [](std::vector<std::uint64_t>& v, std::uint64_t i) {
    if (v.size() <= i / 64) v.resize(i / 64 + 1, 0);
    v[i / 64] |= std::uint64_t{1} << (i % 64);
  };
  struct Range {
    std::size_t start, end, column;
  };
  std::deque<Range> queue{{0, keys.size(), 0}};
  std::uint64_t position = 0;
  for (std::uint64_t node = 0; !queue.empty(); ++node) {
    Range r = queue.front();
    queue.pop_front();
    if (r.column == keys[r.start].size()) {
      set(out.leaves, node);
      ++r.start;
    }
    for (std::size_t j = r.start; j < r.end;) {
      const std::size_t from = j;
      while (j < r.end && keys[j][r.column] == keys[from][r.column]) ++j;
      queue.push_back({from, j, r.column + 1});
      out.labels.push_back(static_cast<std::uint8_t>(keys[from][r.column]));
      if (out.bitmap.size() <= position / 64) out.bitmap.resize(position / 64 + 1, 0);
      ++position;
    }
    set(out.bitmap, position++);
  }
  return out;
}

std::string word(std::mt19937& rng, const char* alphabet) {
  const std::string_view letters(alphabet);
  std::string s(1 + rng() % 5, 'a');
  for (auto& c : s) c = letters[rng() % letters.size()];
  return s;
}

// Many "*" and "+" labels, also where the trie would not put them, deep
// enough for the stars to overflow the in-place stack, and non-ASCII text.
TEST(DomainSet, LookupsAgreeWithThePlainWalk) {
  std::mt19937 rng(7);
  const char* alphabet = "abcAB*+";
  for (int round = 0; round < 40; ++round) {
    DomainTrie<bool> trie;
    const int patterns = round < 30 ? 50 : 20000;
    for (int i = 0; i < patterns; ++i) {
      std::string p = word(rng, "abc");
      for (unsigned labels = rng() % 20; labels > 0; --labels) p = word(rng, alphabet) + "." + p;
      if (rng() % 4 == 0) p = "+." + p;
      if (rng() % 9 == 0) p = "\xc3\x89" + p;
      trie.insert(p, true);
    }
    const DomainSet set = *DomainSet::from_trie(trie);
    const ReferenceWalk reference(set);
    for (int q = 0; q < 2000; ++q) {
      std::string name = word(rng, "abcAB");
      for (unsigned labels = rng() % 22; labels > 0; --labels) name = word(rng, "abcAB*") + "." + name;
      if (rng() % 9 == 0) name = "\xc3\x89" + name;
      ASSERT_EQ(set.contains(name), reference.contains(name)) << name;
    }
  }
}

// Keys of every length around the bake's switch to sweeping only the long
// keys (64 bytes), one far longer, prefixes of each other, and keys that
// share their first eight bytes (held in the sort entries) but not more.
TEST(DomainSet, BakesAsTheRangeQueueDoes) {
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    DomainKeyArena arena;
    std::vector<std::string> keys;
    const auto add = [&](const std::string& key) {
      keys.push_back(key);
      arena.bytes += key;
      arena.ends.push_back(static_cast<std::uint32_t>(arena.bytes.size()));
    };
    if (round % 4 == 0) add("");
    for (int i = 0; i < 1 + round * 7; ++i) {
      std::string key = "moc." + word(rng, "ab.");
      for (unsigned n = rng() % (round % 5 == 0 ? 40 : 6); n > 0; --n) key += word(rng, "ab.+*\xc3");
      add(key);
      if (rng() % 3 == 0) add(key.substr(0, rng() % (key.size() + 1)));
    }
    if (round % 7 == 0) add(std::string(700, 'q') + "x");
    const ReferenceVectors want = reference_bake(keys);
    const auto got = DomainSet::from_key_arena(arena);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->leaves(), want.leaves) << round;
    EXPECT_EQ(got->label_bitmap(), want.bitmap) << round;
    EXPECT_EQ(got->labels(), want.labels) << round;
    const auto from_strings = DomainSet::from_reversed_keys(keys);
    EXPECT_EQ(from_strings->label_bitmap(), want.bitmap) << round;
    EXPECT_EQ(from_strings->leaves(), want.leaves) << round;
  }
}

TEST(DomainSet, ArbitraryVectorsAnswerAsThePlainWalk) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint64_t> leaves(rng() % 4), bitmap(rng() % 40);
    for (auto& w : leaves) w = rng();
    // In a fifth of the rounds most words are zero: select then meets runs
    // of zeros longer than its short scan.
    const bool sparse = round % 5 == 2;
    for (auto& w : bitmap) w = sparse ? (rng() % 6 == 0 ? rng() & rng() & rng() : 0) : rng() & rng();
    // Now and then a byte outside the packed alphabet; in a third of the
    // rounds so many that the labels stay bytes.
    std::vector<std::uint8_t> labels(rng() % 2000);
    const unsigned odd_one_in = round % 3 == 1 ? 4 : 100;
    for (auto& b : labels)
      b = rng() % odd_one_in == 0 ? static_cast<std::uint8_t>("A\xff\x00a"[rng() % 4])
                                  : static_cast<std::uint8_t>("ab.*+"[rng() % 5]);
    const DomainSet set = DomainSet::from_vectors(leaves, bitmap, labels);
    ASSERT_EQ(set.labels(), labels);
    const ReferenceWalk reference(set);
    std::mt19937 names(static_cast<std::uint32_t>(round));
    for (int q = 0; q < 200; ++q) {
      std::string name = word(names, "abA");
      for (unsigned n = names() % 8; n > 0; --n) name = word(names, "ab*+\xff") + "." + name;
      ASSERT_EQ(set.contains(name), reference.contains(name)) << name;
    }
  }
}

}  // namespace
}  // namespace vexa::routing
