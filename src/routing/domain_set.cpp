#include "routing/domain_set.hpp"

#include "routing/domain_keys.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace vexa::routing {

namespace {

void set_bit(std::vector<std::uint64_t>& words, std::uint64_t i) {
  words[static_cast<std::size_t>(i / 64)] |= std::uint64_t{1} << (i % 64);
}

// The length of the prefix two keys share.
template <class Key>
std::size_t common_prefix(const Key& a, const Key& b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The level-order trie over sorted, distinct keys; keys[i] is any
// indexable view of the i-th key's text.
//
// Level by level rather than through a queue of ranges: the nodes of level
// c are the distinct c-byte prefixes in key order, so one sweep over the
// keys per level, knowing how much each key shares with the one before,
// lists them and their edges in order. Nothing but the output and a byte
// per key is allocated, and the output is sized before it is written.
template <class Keys>
DomainSet build_level_order(const Keys& keys) {
  const std::size_t n = keys.size();
  // shared[i]: the prefix key i shares with key i - 1, 255 standing for
  // "255 or more" (counted again where it matters); length likewise.
  constexpr std::size_t kCap = 255;
  std::vector<std::uint8_t> shared(n, 0);
  std::vector<std::uint8_t> length(n, 0);
  std::uint64_t edges = 0;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t len = keys[i].size();
    const std::size_t common = i == 0 ? 0 : common_prefix(keys[i - 1], keys[i]);
    shared[i] = static_cast<std::uint8_t>(std::min(common, kCap));
    length[i] = static_cast<std::uint8_t>(std::min(len, kCap));
    edges += len - common;
    longest = std::max(longest, len);
  }
  const auto shared_at = [&](std::size_t i) {
    return shared[i] < kCap ? std::size_t{shared[i]} : common_prefix(keys[i - 1], keys[i]);
  };
  const auto length_of = [&](std::size_t i) { return length[i] < kCap ? std::size_t{length[i]} : keys[i].size(); };
  const std::uint64_t nodes = edges + 1;
  DomainSet::LabelPacker labels(edges, true);
  std::vector<std::uint64_t> bitmap(static_cast<std::size_t>((edges + nodes + 63) / 64), 0);
  std::vector<std::uint64_t> leaves(static_cast<std::size_t>((nodes + 63) / 64), 0);
  std::uint64_t highest_leaf = 0;
  bool any_leaf = false;
  std::uint64_t position = 0;
  std::uint64_t node = 0;  // one past the last node listed
  // Past this many levels only the long keys are swept, from a list of them
  // that shrinks as they end: one very long key costs its own length, not
  // that times the key count.
  constexpr std::size_t kSweepAll = 64;
  std::vector<std::uint32_t> long_keys;
  const auto visit = [&](std::size_t i, std::size_t column, bool& open) {
    const std::size_t len = length_of(i);
    if (len < column) return;
    // A key shorter than the column between two keys would share less
    // than the column with the later one, so a short shared prefix is
    // exactly where a new node of this level begins.
    const std::size_t common = i == 0 ? 0 : shared_at(i);
    const bool starts = i == 0 || common < column;
    if (starts) {
      if (open) set_bit(bitmap, position);
      if (open) ++position;
      open = true;
      ++node;
    }
    if (len == column) {
      set_bit(leaves, node - 1);
      highest_leaf = std::max(highest_leaf, node - 1);
      any_leaf = true;
    } else if (starts || common == column) {
      labels.push(static_cast<std::uint8_t>(keys[i][column]));
      ++position;  // a 0 bit
    }
  };
  for (std::size_t column = 0; column <= longest; ++column) {
    bool open = false;
    if (column < kSweepAll) {
      for (std::size_t i = 0; i < n; ++i)
        if (length[i] >= column) visit(i, column, open);
    } else {
      if (column == kSweepAll)
        for (std::size_t i = 0; i < n; ++i)
          if (length_of(i) >= column) long_keys.push_back(static_cast<std::uint32_t>(i));
      for (std::uint32_t i : long_keys) visit(i, column, open);
      std::erase_if(long_keys, [&](std::uint32_t i) { return length_of(i) <= column; });
    }
    if (open) set_bit(bitmap, position++);
  }
  leaves.resize(any_leaf ? static_cast<std::size_t>(highest_leaf / 64 + 1) : 0);
  std::vector<std::uint8_t>().swap(shared);
  std::vector<std::uint8_t>().swap(length);
  return DomainSet::from_packed(std::move(leaves), std::move(bitmap), std::move(labels));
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
  // Duplicates dropped in place.
  const auto same = [&](const Entry& a, const Entry& b) {
    return a.head_hi == b.head_hi && a.head_lo == b.head_lo && arena.key(a.index) == arena.key(b.index);
  };
  order.erase(std::unique(order.begin(), order.end(), same), order.end());
  // The keys are read where they are, in sorted order through the entries:
  // a sorted copy would hold every key twice at the peak of a load. A key's
  // first eight bytes come from its entry, so only the deeper levels reach
  // into the arena.
  struct Sorted {
    const DomainKeyArena& arena;
    const std::vector<Entry>& order;
    struct Key {
      const DomainKeyArena& arena;
      const Entry& entry;
      std::size_t size() const { return arena.key(entry.index).size(); }
      char operator[](std::size_t i) const {
        if (i < 8) return static_cast<char>(((i < 4 ? entry.head_hi : entry.head_lo) >> (24 - 8 * (i % 4))) & 0xFF);
        return arena.key(entry.index)[i];
      }
    };
    std::size_t size() const { return order.size(); }
    Key operator[](std::size_t i) const { return {arena, order[i]}; }
  };
  return build_level_order(Sorted{arena, order});
}

std::optional<DomainSet> DomainSet::from_key_list(DomainKeyList& keys) {
  keys.sort_distinct();
  if (keys.size() == 0) return std::nullopt;
  struct Sorted {
    const DomainKeyList& keys;
    std::size_t size() const { return keys.size(); }
    DomainKeyList::Key operator[](std::size_t i) const { return keys.key(i); }
  };
  return build_level_order(Sorted{keys});
}

DomainSet DomainSet::from_vectors(std::vector<std::uint64_t> leaves, std::vector<std::uint64_t> label_bitmap,
                                  std::vector<std::uint8_t> labels) {
  LabelPacker packer(labels.size(), true);
  for (const std::uint8_t b : labels) packer.push(b);
  std::vector<std::uint8_t>().swap(labels);
  return from_packed(std::move(leaves), std::move(label_bitmap), std::move(packer));
}

DomainSet DomainSet::from_packed(std::vector<std::uint64_t> leaves, std::vector<std::uint64_t> label_bitmap,
                                 LabelPacker labels) {
  DomainSet set;
  // Built vectors grew by doubling: a long-lived set keeps only what it uses.
  leaves.shrink_to_fit();
  label_bitmap.shrink_to_fit();
  set.leaves_ = std::move(leaves);
  set.label_bitmap_ = std::move(label_bitmap);
  labels.finish();
  set.label_count_ = labels.count_;
  set.packed_labels_ = std::move(labels.packed_);
  set.escape_index_ = std::move(labels.escape_index_);
  set.escape_byte_ = std::move(labels.escape_byte_);
  set.plain_labels_ = std::move(labels.plain_bytes_);
  set.index_bitmap();
  return set;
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

void DomainSet::index_bitmap() {
  const std::size_t words = label_bitmap_.size();
  const std::size_t block_count = (words + kBlockWords - 1) / kBlockWords;
  blocks_.assign(2 * block_count, 0);
  std::uint64_t running = 0;
  for (std::size_t b = 0; b < block_count; ++b) {
    blocks_[2 * b] = running;
    std::uint64_t packed = 0;
    unsigned sub = 0;
    for (unsigned j = 0; j < kBlockWords; ++j) {
      if (j > 0) packed |= std::uint64_t{sub} << (9 * (j - 1));
      const std::size_t w = b * kBlockWords + j;
      if (w < words) sub += ones(label_bitmap_[w]);
    }
    blocks_[2 * b + 1] = packed;
    running += sub;
  }
  ones_ = running;
  // Block numbers fit 32 bits for any bitmap this process could hold; past
  // that select searches the blocks instead.
  select_hints_.clear();
  if (block_count <= UINT32_MAX) {
    select_hints_.reserve(static_cast<std::size_t>((ones_ + kSelectStep - 1) / kSelectStep));
    std::uint64_t next = 0;
    for (std::size_t b = 0; b < block_count; ++b) {
      const std::uint64_t end = b + 1 < block_count ? blocks_[2 * (b + 1)] : ones_;
      for (; next < end; next += kSelectStep) select_hints_.push_back(static_cast<std::uint32_t>(b));
    }
  }
}

namespace {

constexpr unsigned kEscape = 63;
constexpr std::size_t kCodesPerWord = 10;
constexpr char kCodeBytes[] = "abcdefghijklmnopqrstuvwxyz0123456789-.*+_";

constexpr std::array<std::uint8_t, 256> code_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& c : t) c = kEscape;
  for (std::size_t i = 0; i + 1 < sizeof kCodeBytes; ++i) t[static_cast<unsigned char>(kCodeBytes[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr std::array<std::uint8_t, 256> kCodeOf = code_table();

}  // namespace

DomainSet::LabelPacker::LabelPacker(std::uint64_t expected, bool sized_ahead)
    : expected_(expected), sized_ahead_(sized_ahead) {
  // Past 2^32 labels escape positions no longer fit: plain from the start.
  if (expected_ > UINT32_MAX) plain_ = true;
  if (sized_ahead_ && expected_ <= SIZE_MAX) {
    if (plain_) {
      plain_bytes_.reserve(static_cast<std::size_t>(expected_));
    } else {
      packed_.reserve(static_cast<std::size_t>((expected_ + kCodesPerWord - 1) / kCodesPerWord));
    }
  }
}

// Room for one more: doubling, but never past the announced final size, so
// that an honest count ends with no slack to copy away.
template <class V>
void DomainSet::LabelPacker::grow(V& v, std::uint64_t final_size) const {
  if (v.size() < v.capacity()) return;
  std::uint64_t want = std::max<std::uint64_t>(2 * v.capacity(), 4096);
  if (final_size > v.size()) want = std::min(want, final_size);
  if (want > v.size() && want <= v.max_size()) v.reserve(static_cast<std::size_t>(want));
}

void DomainSet::LabelPacker::push(std::uint8_t byte) {
  const std::uint8_t code = kCodeOf[byte];
  if (code == kEscape) ++escapes_;
  if (plain_) {
    grow(plain_bytes_, expected_);
    plain_bytes_.push_back(byte);
    ++count_;
    return;
  }
  if (slot_ == 0) {
    grow(packed_, (expected_ + kCodesPerWord - 1) / kCodesPerWord);
    packed_.push_back(0);
  }
  packed_.back() |= std::uint64_t{code} << (6 * slot_);
  slot_ = slot_ + 1 == kCodesPerWord ? 0 : slot_ + 1;
  ++count_;
  if (code == kEscape) {
    escape_index_.push_back(static_cast<std::uint32_t>(count_ - 1));
    escape_byte_.push_back(byte);
    // Each escaped byte costs five bytes beside its six bits; packing pays
    // while they stay rare. Past the share allowed for the announced count
    // the answer is known.
    if (escapes_ > expected_ / 32) to_plain();
  }
  if (count_ >= UINT32_MAX) to_plain();
}

void DomainSet::LabelPacker::push(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) push(b);
}

void DomainSet::LabelPacker::to_plain() {
  if (plain_) return;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(sized_ahead_ ? std::max(expected_, count_) : count_));
  std::size_t next_escape = 0;
  for (std::uint64_t i = 0; i < count_; ++i) {
    const auto code = static_cast<unsigned>((packed_[static_cast<std::size_t>(i / kCodesPerWord)] >>
                                             (6 * (i % kCodesPerWord))) & 63);
    bytes.push_back(code == kEscape ? escape_byte_[next_escape++] : static_cast<std::uint8_t>(kCodeBytes[code]));
  }
  std::vector<std::uint64_t>().swap(packed_);
  std::vector<std::uint32_t>().swap(escape_index_);
  std::vector<std::uint8_t>().swap(escape_byte_);
  plain_bytes_ = std::move(bytes);
  plain_ = true;
}

void DomainSet::LabelPacker::to_packed() {
  std::vector<std::uint8_t> bytes = std::move(plain_bytes_);
  plain_bytes_ = {};
  plain_ = false;
  expected_ = bytes.size();
  sized_ahead_ = true;
  count_ = 0;
  escapes_ = 0;
  slot_ = 0;
  packed_.reserve((bytes.size() + kCodesPerWord - 1) / kCodesPerWord);
  for (const std::uint8_t b : bytes) push(b);
}

void DomainSet::LabelPacker::finish() {
  // The same form whatever count was announced: plain exactly where the
  // whole labels would have been kept plain.
  const bool want_plain = count_ > UINT32_MAX || escapes_ > count_ / 32;
  if (want_plain) {
    to_plain();
  } else if (plain_) {
    to_packed();
  }
  packed_.shrink_to_fit();
  escape_index_.shrink_to_fit();
  escape_byte_.shrink_to_fit();
  plain_bytes_.shrink_to_fit();
}

std::uint8_t DomainSet::label_at(std::size_t i) const {
  if (packed_labels_.empty()) return plain_labels_[i];
  const auto code = static_cast<unsigned>((packed_labels_[i / kCodesPerWord] >> (6 * (i % kCodesPerWord))) & 63);
  if (code != kEscape) return static_cast<std::uint8_t>(kCodeBytes[code]);
  const auto it = std::lower_bound(escape_index_.begin(), escape_index_.end(), static_cast<std::uint32_t>(i));
  return escape_byte_[static_cast<std::size_t>(it - escape_index_.begin())];
}

std::vector<std::uint8_t> DomainSet::labels() const {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(label_count_));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = label_at(i);
  return out;
}

std::vector<std::uint64_t> DomainSet::rank_prefix() const {
  std::vector<std::uint64_t> prefix;
  prefix.reserve(label_bitmap_.size() + 1);
  prefix.push_back(0);
  for (std::uint64_t word : label_bitmap_) prefix.push_back(prefix.back() + ones(word));
  return prefix;
}

std::size_t DomainSet::memory_bytes() const {
  return (leaves_.capacity() + label_bitmap_.capacity() + blocks_.capacity() + packed_labels_.capacity()) *
             sizeof(std::uint64_t) +
         (escape_index_.capacity() + select_hints_.capacity()) * sizeof(std::uint32_t) + escape_byte_.capacity() +
         plain_labels_.capacity();
}

bool DomainSet::bit(const std::vector<std::uint64_t>& words, std::uint64_t i) const {
  const std::uint64_t w = i / 64;
  return w < words.size() && ((words[static_cast<std::size_t>(w)] >> (i % 64)) & 1) != 0;
}

std::uint64_t DomainSet::rank1(std::uint64_t q) const {
  const std::uint64_t w = q / 64;
  if (w >= label_bitmap_.size()) return ones_;
  const auto b = static_cast<std::size_t>(w / kBlockWords);
  std::uint64_t r = block_base(b) + block_sub(b, static_cast<unsigned>(w % kBlockWords));
  if (q % 64 != 0) {
    const std::uint64_t mask = (std::uint64_t{1} << (q % 64)) - 1;
    r += ones(label_bitmap_[static_cast<std::size_t>(w)] & mask);
  }
  return r;
}

std::uint64_t DomainSet::select1(std::uint64_t k) const {
  const std::size_t words = label_bitmap_.size();
  if (k >= ones_) return 64 * static_cast<std::uint64_t>(words);
  const std::size_t block_count = blocks_.size() / 2;
  std::size_t b = 0;
  if (!select_hints_.empty()) {
    b = select_hints_[static_cast<std::size_t>(k / kSelectStep)];
    while (b + 1 < block_count && block_base(b + 1) <= k) ++b;
  } else {
    // The last block that starts at or before k.
    std::size_t lo = 0;
    std::size_t hi = block_count;
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (block_base(mid) <= k) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    b = lo;
  }
  const auto rest = static_cast<unsigned>(k - block_base(b));
  const std::size_t in_block = std::min<std::size_t>(kBlockWords, words - b * kBlockWords);
  unsigned j = 0;
  while (j + 1 < in_block && block_sub(b, j + 1) <= rest) ++j;
  const std::size_t w = b * kBlockWords + j;
  return 64 * static_cast<std::uint64_t>(w) + select_in_word(label_bitmap_[w], rest - block_sub(b, j));
}

bool DomainSet::contains(std::string_view domain) const {
  // Nearly every name is short ASCII: reversed and lowered on the stack,
  // as lowercase_chars and reverse_chars would give it.
  constexpr std::size_t kInline = 256;
  if (domain.size() <= kInline) {
    char buffer[kInline];
    const std::size_t n = domain.size();
    std::size_t i = 0;
    for (; i < n; ++i) {
      const auto c = static_cast<unsigned char>(domain[n - 1 - i]);
      if (c >= 0x80) break;
      buffer[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    if (i == n) return contains_key(std::string_view(buffer, n));
  }
  const std::string key = lowercase_chars(reverse_chars(domain));
  return contains_key(key);
}

bool DomainSet::contains_key(std::string_view key) const {
  if (key.empty()) return bit(leaves_, 0);
  struct Star {
    std::uint64_t pos;
    std::size_t index;
  };
  // The "*" edges passed on the way, latest last; a few fit in place.
  constexpr std::size_t kInlineStars = 16;
  Star inline_stars[kInlineStars];
  std::vector<Star> more_stars;
  std::size_t stars = 0;
  std::uint64_t node = 0;
  std::uint64_t pos = 0;
  std::size_t i = 0;
  const std::uint64_t label_count = label_count_;
  while (i < key.size()) {
    char c = key[i];
    bool matched = false;
    while (!matched) {
      if (pos / 64 < label_bitmap_.size() && bit(label_bitmap_, pos)) {
        // The current node's edges are used up: back to the latest "*".
        if (stars == 0) return false;
        --stars;
        Star star;
        if (stars < kInlineStars) {
          star = inline_stars[stars];
        } else {
          star = more_stars.back();
          more_stars.pop_back();
        }
        const std::uint64_t child = zeros(star.pos + 1);
        const std::uint64_t start = select1(child - 1) + 1;
        std::size_t j = key.find('.', star.index);
        if (j == std::string_view::npos) j = key.size();
        if (j == key.size()) {
          if (bit(leaves_, child)) return true;
          continue;
        }
        std::uint64_t p = start;
        while (p - child < label_count && label_at(static_cast<std::size_t>(p - child)) != '.') ++p;
        if (p - child >= label_count) return false;
        pos = p;
        node = child;
        i = j;
        c = '.';
        continue;
      }
      if (pos < node || pos - node >= label_count) return false;
      const auto b = static_cast<char>(label_at(static_cast<std::size_t>(pos - node)));
      if (b == '*') {
        if (stars < kInlineStars) {
          inline_stars[stars] = {pos, i};
        } else {
          more_stars.push_back({pos, i});
        }
        ++stars;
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
