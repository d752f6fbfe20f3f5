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
  // Sorted as indices into the arena: 4 bytes a key rather than a view.
  std::vector<std::uint32_t> order(arena.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::ranges::sort(order, [&](std::uint32_t a, std::uint32_t b) { return arena.key(a) < arena.key(b); });
  order.erase(std::unique(order.begin(), order.end(),
                          [&](std::uint32_t a, std::uint32_t b) { return arena.key(a) == arena.key(b); }),
              order.end());
  struct Sorted {
    const DomainKeyArena& arena;
    const std::vector<std::uint32_t>& order;
    std::size_t size() const { return order.size(); }
    std::string_view operator[](std::size_t i) const { return arena.key(order[i]); }
  };
  return build_level_order(Sorted{arena, order});
}

DomainSet DomainSet::from_vectors(std::vector<std::uint64_t> leaves, std::vector<std::uint64_t> label_bitmap,
                                  std::vector<std::uint8_t> labels) {
  DomainSet set;
  set.rank_prefix_.reserve(label_bitmap.size() + 1);
  set.rank_prefix_.push_back(0);
  for (std::uint64_t word : label_bitmap)
    set.rank_prefix_.push_back(set.rank_prefix_.back() + static_cast<std::uint64_t>(std::popcount(word)));
  set.leaves_ = std::move(leaves);
  set.label_bitmap_ = std::move(label_bitmap);
  set.labels_ = std::move(labels);
  return set;
}

std::size_t DomainSet::memory_bytes() const {
  return (leaves_.capacity() + label_bitmap_.capacity() + rank_prefix_.capacity()) * sizeof(std::uint64_t) +
         labels_.capacity();
}

bool DomainSet::bit(const std::vector<std::uint64_t>& words, std::uint64_t i) const {
  const std::uint64_t w = i / 64;
  return w < words.size() && ((words[static_cast<std::size_t>(w)] >> (i % 64)) & 1) != 0;
}

std::uint64_t DomainSet::rank1(std::uint64_t q) const {
  const std::uint64_t words = label_bitmap_.size();
  const std::uint64_t w = q / 64;
  std::uint64_t r = rank_prefix_[static_cast<std::size_t>(std::min(w, words))];
  if (q % 64 != 0 && w < words) {
    const std::uint64_t mask = (std::uint64_t{1} << (q % 64)) - 1;
    r += static_cast<std::uint64_t>(std::popcount(label_bitmap_[static_cast<std::size_t>(w)] & mask));
  }
  return r;
}

std::uint64_t DomainSet::select1(std::uint64_t k) const {
  std::size_t lo = 0;
  std::size_t hi = label_bitmap_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (rank_prefix_[mid + 1] > k) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo == label_bitmap_.size()) return 64 * static_cast<std::uint64_t>(label_bitmap_.size());
  std::uint64_t word = label_bitmap_[lo];
  for (std::uint64_t n = k - rank_prefix_[lo]; n > 0; --n) word &= word - 1;
  return 64 * static_cast<std::uint64_t>(lo) + static_cast<std::uint64_t>(std::countr_zero(word));
}

bool DomainSet::contains(std::string_view domain) const {
  const std::string key = lowercase_chars(reverse_chars(domain));
  if (key.empty()) return bit(leaves_, 0);
  struct Star {
    std::uint64_t pos;
    std::size_t index;
  };
  std::vector<Star> stack;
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
    node = zeros(pos + 1);
    pos = select1(node - 1) + 1;
    ++i;
  }
  return bit(leaves_, node);
}

}  // namespace vexa::routing
