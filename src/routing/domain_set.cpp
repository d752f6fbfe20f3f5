#include "routing/domain_set.hpp"

#include <algorithm>
#include <bit>
#include <deque>

namespace vexa::routing {

namespace {

void set_bit(std::vector<std::uint64_t>& words, std::uint64_t i) {
  const auto w = static_cast<std::size_t>(i / 64);
  if (words.size() <= w) words.resize(w + 1, 0);
  words[w] |= std::uint64_t{1} << (i % 64);
}

// The level-order trie over sorted, distinct keys; keys[i] is any
// indexable view of the i-th key's text.
template <class Keys>
DomainSet build_level_order(const Keys& keys) {
  // 32-bit fields: the queue of a million-key build is its largest part.
  struct Range {
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t column;
  };
  std::vector<std::uint64_t> leaves;
  std::vector<std::uint64_t> bitmap;
  std::vector<std::uint8_t> labels;
  std::uint64_t position = 0;
  std::deque<Range> queue{{0, static_cast<std::uint32_t>(keys.size()), 0}};
  for (std::uint64_t node = 0; !queue.empty(); ++node) {
    Range r = queue.front();
    queue.pop_front();
    if (r.column == keys[r.start].size()) {
      set_bit(leaves, node);
      ++r.start;
    }
    for (std::size_t j = r.start; j < r.end;) {
      const std::size_t from = j;
      const char c = keys[from][r.column];
      while (j < r.end && keys[j][r.column] == c) ++j;
      queue.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(j), r.column + 1});
      labels.push_back(static_cast<std::uint8_t>(c));
      // A 0 bit: only the word count grows.
      if (bitmap.size() <= position / 64) bitmap.resize(static_cast<std::size_t>(position / 64) + 1, 0);
      ++position;
    }
    set_bit(bitmap, position++);
  }
  return DomainSet::from_vectors(std::move(leaves), std::move(bitmap), std::move(labels));
}

}  // namespace

std::optional<DomainSet> DomainSet::from_reversed_keys(std::vector<std::string> keys) {
  if (keys.empty()) return std::nullopt;
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return build_level_order(keys);
}

std::optional<DomainSet> DomainSet::from_key_arena(const DomainKeyArena& arena) {
  if (arena.size() == 0) return std::nullopt;
  // Sorted by each key's first eight bytes (zero-padded, most significant
  // first), the whole keys deciding only ties: most comparisons then stay in
  // this array instead of chasing keys through the arena.
  struct Entry {
    std::uint32_t head_hi;
    std::uint32_t head_lo;
    std::uint32_t index;
  };
  std::vector<Entry> order(arena.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string_view key = arena.key(i);
    std::uint32_t head[2] = {0, 0};
    for (std::size_t b = 0; b < 8 && b < key.size(); ++b)
      head[b / 4] |= std::uint32_t{static_cast<unsigned char>(key[b])} << (24 - 8 * (b % 4));
    order[i] = {head[0], head[1], static_cast<std::uint32_t>(i)};
  }
  std::sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) {
    if (a.head_hi != b.head_hi) return a.head_hi < b.head_hi;
    if (a.head_lo != b.head_lo) return a.head_lo < b.head_lo;
    return arena.key(a.index) < arena.key(b.index);
  });
  // The distinct keys copied out in order: the level-order walk then sweeps
  // each level through memory front to back.
  DomainKeyArena sorted;
  std::size_t bytes = 0;
  for (const Entry& e : order) bytes += arena.key(e.index).size();
  sorted.bytes.reserve(bytes);
  sorted.ends.reserve(order.size());
  std::string_view previous;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string_view key = arena.key(order[i].index);
    if (i > 0 && key == previous) continue;
    sorted.bytes.append(key);
    sorted.ends.push_back(static_cast<std::uint32_t>(sorted.bytes.size()));
    previous = key;
  }
  std::vector<Entry>().swap(order);
  struct Sorted {
    const DomainKeyArena& arena;
    std::size_t size() const { return arena.size(); }
    std::string_view operator[](std::size_t i) const { return arena.key(i); }
  };
  return build_level_order(Sorted{sorted});
}

DomainSet DomainSet::from_vectors(std::vector<std::uint64_t> leaves, std::vector<std::uint64_t> label_bitmap,
                                  std::vector<std::uint8_t> labels) {
  DomainSet set;
  set.rank_prefix_.reserve(label_bitmap.size() + 1);
  set.rank_prefix_.push_back(0);
  for (std::uint64_t word : label_bitmap)
    set.rank_prefix_.push_back(set.rank_prefix_.back() + static_cast<std::uint64_t>(std::popcount(word)));
  // Word indices fit 32 bits for any bitmap this process could hold; past
  // that select keeps to the plain search.
  if (label_bitmap.size() <= UINT32_MAX) {
    const std::uint64_t ones = set.rank_prefix_.back();
    set.select_hints_.reserve(static_cast<std::size_t>((ones + kSelectStep - 1) / kSelectStep));
    std::uint64_t next = 0;
    for (std::size_t w = 0; w < label_bitmap.size(); ++w) {
      for (; next < set.rank_prefix_[w + 1]; next += kSelectStep)
        set.select_hints_.push_back((std::uint64_t{w} << 8) | (next - set.rank_prefix_[w]));
    }
  }
  // Built vectors grew by doubling: a long-lived set keeps only what it uses.
  leaves.shrink_to_fit();
  label_bitmap.shrink_to_fit();
  labels.shrink_to_fit();
  set.leaves_ = std::move(leaves);
  set.label_bitmap_ = std::move(label_bitmap);
  set.labels_ = std::move(labels);
  return set;
}

std::size_t DomainSet::memory_bytes() const {
  return (leaves_.capacity() + label_bitmap_.capacity() + rank_prefix_.capacity()) * sizeof(std::uint64_t) +
         labels_.capacity() + select_hints_.capacity() * sizeof(std::uint64_t);
}

bool DomainSet::bit(const std::vector<std::uint64_t>& words, std::uint64_t i) const {
  const std::uint64_t w = i / 64;
  return w < words.size() && ((words[static_cast<std::size_t>(w)] >> (i % 64)) & 1) != 0;
}

namespace {

// Set bits per byte of word, each in its own byte. Spelled out: without a
// population-count instruction (the baseline x86-64 and MIPS targets)
// std::popcount is a library call, and lookups count bits at every step.
std::uint64_t byte_counts(std::uint64_t word) {
  word -= (word >> 1) & 0x5555555555555555;
  word = (word & 0x3333333333333333) + ((word >> 2) & 0x3333333333333333);
  return (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0F;
}

unsigned ones(std::uint64_t word) { return static_cast<unsigned>((byte_counts(word) * 0x0101010101010101) >> 56); }

// The position of the 1 bit with index n (below ones(word)) in word.
unsigned select_in_word(std::uint64_t word, unsigned n) {
  // Byte b of the product counts the bits of bytes 0..b.
  const std::uint64_t upto = byte_counts(word) * 0x0101010101010101;
  unsigned base = 0;
  while (((upto >> base) & 0xFF) <= n) base += 8;
  if (base > 0) n -= static_cast<unsigned>((upto >> (base - 8)) & 0xFF);
  word >>= base;
  for (; n > 0; --n) word &= word - 1;
  return base + static_cast<unsigned>(std::countr_zero(word));
}

}  // namespace

std::uint64_t DomainSet::rank1(std::uint64_t q) const {
  const std::uint64_t words = label_bitmap_.size();
  const std::uint64_t w = q / 64;
  std::uint64_t r = rank_prefix_[static_cast<std::size_t>(std::min(w, words))];
  if (q % 64 != 0 && w < words) {
    const std::uint64_t mask = (std::uint64_t{1} << (q % 64)) - 1;
    r += ones(label_bitmap_[static_cast<std::size_t>(w)] & mask);
  }
  return r;
}


std::uint64_t DomainSet::select1(std::uint64_t k) const {
  Cursor unused;
  return select1(k, unused);
}

std::uint64_t DomainSet::select1(std::uint64_t k, Cursor& cursor) const {
  const std::size_t words = label_bitmap_.size();
  if (select_hints_.empty()) {
    // The smallest word whose end count passes k.
    std::size_t lo = 0;
    std::size_t hi = words;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (rank_prefix_[mid + 1] > k) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    if (lo == words) return 64 * static_cast<std::uint64_t>(words);
    cursor = {lo, rank_prefix_[lo]};
    return 64 * static_cast<std::uint64_t>(lo) + select_in_word(label_bitmap_[lo], static_cast<unsigned>(k - rank_prefix_[lo]));
  }
  // The same word, found forward from the hint's with the bitmap's own counts.
  const std::uint64_t j = k / kSelectStep;
  if (j >= select_hints_.size()) return 64 * static_cast<std::uint64_t>(words);
  const std::uint64_t hint = select_hints_[static_cast<std::size_t>(j)];
  auto w = static_cast<std::size_t>(hint >> 8);
  std::uint64_t rank = j * kSelectStep - (hint & 0xFF);
  for (; w < words; ++w) {
    const std::uint64_t count = ones(label_bitmap_[w]);
    if (k - rank < count) break;
    rank += count;
  }
  if (w == words) return 64 * static_cast<std::uint64_t>(words);
  cursor = {w, rank};
  return 64 * static_cast<std::uint64_t>(w) + select_in_word(label_bitmap_[w], static_cast<unsigned>(k - rank));
}

std::uint64_t DomainSet::rank1_near(std::uint64_t q, const Cursor& cursor) const {
  const std::uint64_t w = q / 64;
  if (w < cursor.word || w - cursor.word > 4 || w >= label_bitmap_.size()) return rank1(q);
  std::uint64_t r = cursor.rank;
  for (std::uint64_t x = cursor.word; x < w; ++x)
    r += ones(label_bitmap_[static_cast<std::size_t>(x)]);
  if (q % 64 != 0) {
    const std::uint64_t mask = (std::uint64_t{1} << (q % 64)) - 1;
    r += ones(label_bitmap_[static_cast<std::size_t>(w)] & mask);
  }
  return r;
}

bool DomainSet::contains(std::string_view domain) const {
  const std::string key = lowercase_chars(reverse_chars(domain));
  if (key.empty()) return bit(leaves_, 0);
  struct Star {
    std::uint64_t pos;
    std::size_t index;
  };
  std::vector<Star> stack;
  Cursor cursor;
  std::uint64_t node = 0;
  std::uint64_t pos = 0;
  std::size_t i = 0;
  const std::uint64_t label_count = labels_.size();
  while (i < key.size()) {
    char c = key[i];
    bool matched = false;
    while (!matched) {
      if (pos / 64 < label_bitmap_.size() && bit(label_bitmap_, pos)) {
        // The current node's edges are used up: back to the latest "*".
        if (stack.empty()) return false;
        const Star star = stack.back();
        stack.pop_back();
        const std::uint64_t child = zeros(star.pos + 1);
        const std::uint64_t start = select1(child - 1) + 1;
        std::size_t j = key.find('.', star.index);
        if (j == std::string::npos) j = key.size();
        if (j == key.size()) {
          if (bit(leaves_, child)) return true;
          continue;
        }
        std::uint64_t p = start;
        while (p - child < label_count && labels_[static_cast<std::size_t>(p - child)] != '.') ++p;
        if (p - child >= label_count) return false;
        pos = p;
        node = child;
        i = j;
        c = '.';
        continue;
      }
      if (pos < node || pos - node >= label_count) return false;
      const auto b = static_cast<char>(labels_[static_cast<std::size_t>(pos - node)]);
      if (b == '*') {
        stack.push_back({pos, i});
        ++pos;
      } else if (b == '+') {
        return true;
      } else if (b == c) {
        matched = true;
      } else {
        ++pos;
      }
    }
    node = pos + 1 - rank1_near(pos + 1, cursor);
    pos = select1(node - 1, cursor) + 1;
    ++i;
  }
  return bit(leaves_, node);
}

}  // namespace vexa::routing
