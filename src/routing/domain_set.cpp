#include "routing/domain_set.hpp"

#include "routing/arrival_growth.hpp"
#include "routing/domain_keys.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <type_traits>

namespace vexa::routing {

namespace {

void set_bit(std::vector<std::uint64_t>& words, std::uint64_t i) {
  words[static_cast<std::size_t>(i / 64)] |= std::uint64_t{1} << (i % 64);
}

// The length of the prefix two keys share.
template <class A, class B>
std::size_t common_prefix(const A& a, const B& b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The level-order trie over sorted, distinct keys; key(i) views the i-th
// key's text.
//
// The nodes of level d are the distinct d-byte prefixes in key order, so
// each level's part of the three vectors is a stream written in key order:
// key i, sharing `common` bytes with key i - 1, adds an edge at level
// `common` and a new node with an edge at each level below that, down to
// its leaf. One pass counts every level's nodes and edges, which places
// the levels in the output; a second writes each key's part at its
// levels' cursors. Work and memory follow the edges, not levels times keys,
// and nothing but the output and a byte per key is allocated; the labels
// are packed where they land, so their bytes are never held whole.
// ahead(i) may fetch what key(i) will read: both passes ask for it a few
// keys before they get there, since sorted keys lie all over their buffer.
template <class KeyAt, class Ahead>
DomainSet build_level_order(std::size_t n, const KeyAt& key, const Ahead& ahead) {
  constexpr std::size_t kAhead = 16;
  // shared[i]: the prefix key i shares with key i - 1, 255 standing for
  // "255 or more" (counted again where it is needed).
  constexpr std::size_t kCap = 255;
  std::vector<std::uint8_t> shared(n, 0);
  struct Level {
    std::uint64_t nodes = 0;
    std::uint64_t edges = 0;
    std::uint64_t first_node = 0;  // the node number the level starts at
    std::uint64_t next_node = 0;
    std::uint64_t next_label = 0;
    std::uint64_t next_bit = 0;
  };
  std::vector<Level> levels;
  // Any indexable view of a key's bytes: a string_view, or a key read
  // where it lies in a rule set's text.
  using KeyView = std::decay_t<decltype(key(std::size_t{0}))>;
  std::optional<KeyView> previous;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) ahead(i + kAhead);
    const KeyView current = key(i);
    const std::size_t common = i == 0 ? 0 : common_prefix(*previous, current);
    shared[i] = static_cast<std::uint8_t>(std::min(common, kCap));
    if (levels.size() <= current.size()) levels.resize(current.size() + 1);
    // Distinct and sorted: a key is never a prefix of the one before, so
    // it has an edge at the level it branches off.
    for (std::size_t d = common; d < current.size(); ++d) ++levels[d].edges;
    for (std::size_t d = i == 0 ? 0 : common + 1; d <= current.size(); ++d) ++levels[d].nodes;
    previous = current;
  }
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  for (Level& level : levels) {
    level.first_node = level.next_node = nodes;
    level.next_label = edges;
    level.next_bit = nodes + edges;
    nodes += level.nodes;
    edges += level.edges;
  }
  DomainSet::LabelPacker labels = DomainSet::LabelPacker::placed(edges);
  std::vector<std::uint64_t> bitmap(static_cast<std::size_t>((edges + nodes + 63) / 64), 0);
  std::vector<std::uint64_t> leaves(static_cast<std::size_t>((nodes + 63) / 64), 0);
  std::uint64_t highest_leaf = 0;
  bool any_leaf = false;
  previous.reset();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) ahead(i + kAhead);
    const KeyView current = key(i);
    const std::size_t common = i == 0             ? 0
                               : shared[i] < kCap ? std::size_t{shared[i]}
                                                  : common_prefix(*previous, current);
    for (std::size_t d = common; d <= current.size(); ++d) {
      Level& level = levels[d];
      if (i == 0 || d > common) {
        // A node's 1 bit closes its edges: the one before it at this
        // level ends here.
        if (level.next_node > level.first_node) set_bit(bitmap, level.next_bit++);
        ++level.next_node;
      }
      if (d == current.size()) {
        set_bit(leaves, level.next_node - 1);
        highest_leaf = std::max(highest_leaf, level.next_node - 1);
        any_leaf = true;
      } else {
        labels.place(level.next_label++, static_cast<std::uint8_t>(current[d]));
        ++level.next_bit;  // a 0 bit
      }
    }
    previous = current;
  }
  // The last node of each level is closed where the next level begins.
  for (const Level& level : levels)
    if (level.nodes > 0) set_bit(bitmap, level.next_bit);
  leaves.resize(any_leaf ? static_cast<std::size_t>(highest_leaf / 64 + 1) : 0);
  std::vector<std::uint8_t>().swap(shared);
  return DomainSet::from_packed(std::move(leaves), std::move(bitmap), std::move(labels));
}

}  // namespace

std::optional<DomainSet> DomainSet::from_reversed_keys(std::vector<std::string> keys) {
  if (keys.empty()) return std::nullopt;
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return build_level_order(
      keys.size(), [&](std::size_t i) { return std::string_view(keys[i]); },
      [&](std::size_t i) { __builtin_prefetch(keys[i].data()); });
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
  // By the heads alone first, then each run of equal heads by the whole
  // keys: a "+." pattern's two keys and names that begin alike share their
  // heads, and a single sort would reach into the arena for every
  // comparison that meets such a pair.
  const auto head = [](const Entry& e) { return (std::uint64_t{e.head_hi} << 32) | e.head_lo; };
  std::sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) { return head(a) < head(b); });
  for (std::size_t from = 0; from < order.size();) {
    std::size_t to = from + 1;
    while (to < order.size() && head(order[to]) == head(order[from])) ++to;
    if (to - from > 1)
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(from), order.begin() + static_cast<std::ptrdiff_t>(to),
                [&](const Entry& a, const Entry& b) { return arena.key(a.index) < arena.key(b.index); });
    from = to;
  }
  // Duplicates dropped in place.
  const auto same = [&](const Entry& a, const Entry& b) {
    return a.head_hi == b.head_hi && a.head_lo == b.head_lo && arena.key(a.index) == arena.key(b.index);
  };
  order.erase(std::unique(order.begin(), order.end(), same), order.end());
  // The keys are read where they are, in sorted order through the entries:
  // a sorted copy would hold every key twice at the peak of a load.
  // A key's bounds are fetched twice as far ahead as its bytes, which
  // need them.
  const std::size_t n = order.size();
  return build_level_order(
      n, [&](std::size_t i) { return arena.key(order[i].index); },
      [&](std::size_t i) {
        if (i + 16 < n) __builtin_prefetch(&arena.ends[order[i + 16].index]);
        __builtin_prefetch(arena.key(order[i].index).data());
      });
}

std::optional<DomainSet> DomainSet::from_key_list(DomainKeyList& keys) {
  keys.sort_distinct();
  if (keys.size() == 0) return std::nullopt;
  return build_level_order(
      keys.size(), [&](std::size_t i) { return keys.key(i); }, [](std::size_t) {});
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

// Entry 8 * b + n: the position of the 1 bit with index n in byte b.
constexpr std::array<std::uint8_t, 2048> select_in_byte_table() {
  std::array<std::uint8_t, 2048> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned n = 0;
    for (unsigned i = 0; i < 8; ++i)
      if ((b >> i) & 1) t[8 * b + n++] = static_cast<std::uint8_t>(i);
  }
  return t;
}
constexpr std::array<std::uint8_t, 2048> kSelectInByte = select_in_byte_table();

// The position of the 1 bit with index n (below ones(word)) in word.
unsigned select_in_word(std::uint64_t word, unsigned n) {
  constexpr std::uint64_t kLows = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  // Byte b of the product counts the bits of bytes 0..b, at most 64; the
  // bytes that count no more than n, all below the one wanted, are marked
  // without a borrow between bytes.
  const std::uint64_t upto = byte_counts(word) * kLows;
  const std::uint64_t at_most_n = ((kLows * n) | kHighs) - upto;
  const auto byte = static_cast<unsigned>((((at_most_n & kHighs) >> 7) * kLows) >> 56);
  const unsigned before = byte == 0 ? 0 : static_cast<unsigned>((upto >> (8 * byte - 8)) & 0xFF);
  return 8 * byte + kSelectInByte[8 * ((word >> (8 * byte)) & 0xFF) + (n - before)];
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
  select_samples_.clear();
  if (static_cast<std::uint64_t>(words) <= (std::uint64_t{1} << 32) / 64) {
    select_samples_.reserve(static_cast<std::size_t>((ones_ + kSelectStep - 1) / kSelectStep));
    std::uint64_t seen = 0;
    for (std::size_t w = 0; w < words; ++w) {
      const std::uint64_t word = label_bitmap_[w];
      const unsigned n = ones(word);
      // A word holds at most one sampled bit: the step is no less than its width.
      static_assert(kSelectStep >= 64);
      const std::uint64_t next = static_cast<std::uint64_t>(select_samples_.size()) * kSelectStep;
      if (next < seen + n)
        select_samples_.push_back(
            static_cast<std::uint32_t>(64 * w + select_in_word(word, static_cast<unsigned>(next - seen))));
      seen += n;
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
  for (std::size_t i = 0; i + 1 < sizeof kCodeBytes; ++i)
    t[static_cast<unsigned char>(kCodeBytes[i])] = static_cast<std::uint8_t>(i);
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

void DomainSet::LabelPacker::push(std::uint8_t byte) {
  const std::uint8_t code = kCodeOf[byte];
  if (code == kEscape) ++escapes_;
  if (plain_) {
    reserve_arriving(plain_bytes_, 1, expected_);
    plain_bytes_.push_back(byte);
    ++count_;
    return;
  }
  if (slot_ == 0) {
    reserve_arriving(packed_, 1, (expected_ + kCodesPerWord - 1) / kCodesPerWord);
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
  const std::uint64_t words_at_end = (expected_ + kCodesPerWord - 1) / kCodesPerWord;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // A whole word at a time while a word starts here and its ten bytes
    // need no escape: what ten single pushes would store, without their
    // checks per byte.
    if (!plain_ && slot_ == 0 && bytes.size() - i >= kCodesPerWord && count_ + kCodesPerWord < UINT32_MAX) {
      std::uint64_t word = 0;
      bool escaped = false;
      for (std::size_t k = 0; k < kCodesPerWord; ++k) {
        const std::uint8_t code = kCodeOf[bytes[i + k]];
        escaped |= code == kEscape;
        word |= std::uint64_t{code} << (6 * k);
      }
      if (!escaped) {
        reserve_arriving(packed_, 1, words_at_end);
        packed_.push_back(word);
        count_ += kCodesPerWord;
        i += kCodesPerWord;
        continue;
      }
    }
    push(bytes[i++]);
  }
}

DomainSet::LabelPacker DomainSet::LabelPacker::placed(std::uint64_t count) {
  LabelPacker packer(0, false);
  packer.expected_ = count;
  packer.sized_ahead_ = true;
  packer.placed_ = true;
  packer.count_ = count;
  if (count > UINT32_MAX) {
    packer.plain_ = true;
    packer.plain_bytes_.assign(static_cast<std::size_t>(count), 0);
  } else {
    packer.packed_.assign(static_cast<std::size_t>((count + kCodesPerWord - 1) / kCodesPerWord), 0);
  }
  return packer;
}

void DomainSet::LabelPacker::place(std::uint64_t index, std::uint8_t byte) {
  const std::uint8_t code = kCodeOf[byte];
  if (code == kEscape) ++escapes_;
  if (plain_) {
    plain_bytes_[static_cast<std::size_t>(index)] = byte;
    return;
  }
  // A packed count fits 32 bits, so the word and slot come from a 32-bit
  // division: a 64-bit one is a library call on 32-bit targets.
  const auto i = static_cast<std::uint32_t>(index);
  packed_[i / kCodesPerWord] |= std::uint64_t{code} << (6 * (i % kCodesPerWord));
  if (code == kEscape) {
    escape_index_.push_back(i);
    escape_byte_.push_back(byte);
    if (escapes_ > expected_ / 32) placed_to_plain();
  }
}

void DomainSet::LabelPacker::placed_to_plain() {
  // Places not yet written read as some code here; their own place() call
  // overwrites them later.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count_));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(kCodeBytes[(packed_[i / kCodesPerWord] >> (6 * (i % kCodesPerWord))) & 63]);
  for (std::size_t k = 0; k < escape_index_.size(); ++k) bytes[escape_index_[k]] = escape_byte_[k];
  std::vector<std::uint64_t>().swap(packed_);
  std::vector<std::uint32_t>().swap(escape_index_);
  std::vector<std::uint8_t>().swap(escape_byte_);
  plain_bytes_ = std::move(bytes);
  plain_ = true;
}

void DomainSet::LabelPacker::to_plain() {
  if (plain_) return;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(sized_ahead_ ? std::max(expected_, count_) : count_));
  std::size_t next_escape = 0;
  for (std::uint64_t i = 0; i < count_; ++i) {
    const auto code =
        static_cast<unsigned>((packed_[static_cast<std::size_t>(i / kCodesPerWord)] >> (6 * (i % kCodesPerWord))) & 63);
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
  if (placed_ && !plain_) {
    // Lookups search the escapes by index.
    std::vector<std::uint64_t> by_index(escape_index_.size());
    for (std::size_t k = 0; k < by_index.size(); ++k)
      by_index[k] = (std::uint64_t{escape_index_[k]} << 8) | escape_byte_[k];
    std::ranges::sort(by_index);
    for (std::size_t k = 0; k < by_index.size(); ++k) {
      escape_index_[k] = static_cast<std::uint32_t>(by_index[k] >> 8);
      escape_byte_[k] = static_cast<std::uint8_t>(by_index[k] & 0xFF);
    }
    placed_ = false;
  }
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
         (escape_index_.capacity() + select_samples_.capacity()) * sizeof(std::uint32_t) + escape_byte_.capacity() +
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

std::size_t DomainSet::block_of_one(std::uint64_t k, std::size_t from, std::size_t to) const {
  std::size_t lo = from;
  std::size_t hi = to;
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (block_base(mid) <= k) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::uint64_t DomainSet::select1(std::uint64_t k, std::uint64_t labels_of) const {
  const std::size_t words = label_bitmap_.size();
  if (k >= ones_) return 64 * static_cast<std::uint64_t>(words);
  std::size_t from_block = 0;
  std::size_t to_block = blocks_.size() / 2;
  if (!select_samples_.empty()) {
    const std::uint64_t sample = select_samples_[static_cast<std::size_t>(k / kSelectStep)];
    if (labels_of != kNone && !packed_labels_.empty() && sample + 1 >= labels_of) {
      // The node's edges begin a little past the sample: asking for their
      // labels now overlaps that read with the scan's.
      const std::uint64_t index = (sample + 1 - labels_of) / kCodesPerWord;
      if (index < packed_labels_.size()) __builtin_prefetch(&packed_labels_[static_cast<std::size_t>(index)]);
      if (index + 6 < packed_labels_.size()) __builtin_prefetch(&packed_labels_[static_cast<std::size_t>(index + 6)]);
    }
    // The sampled bit is the one with index k - rest; deep in the trie,
    // where nodes have an edge or two, the bit wanted lies within a few
    // words, read in a row. Where nodes have many edges the blocks up to
    // the next sample's take over.
    auto rest = static_cast<unsigned>(k % kSelectStep);
    auto w = static_cast<std::size_t>(sample / 64);
    std::uint64_t word = label_bitmap_[w] & (~std::uint64_t{0} << (sample % 64));
    for (int scanned = 0; scanned < 8; ++scanned) {
      const unsigned n = ones(word);
      if (rest < n) return 64 * static_cast<std::uint64_t>(w) + select_in_word(word, rest);
      rest -= n;
      // k < ones_: a later word holds the bit.
      word = label_bitmap_[++w];
    }
    from_block = w / kBlockWords;
    if (const std::size_t next = static_cast<std::size_t>(k / kSelectStep) + 1; next < select_samples_.size())
      to_block = std::min(to_block, static_cast<std::size_t>(select_samples_[next] / 64 / kBlockWords) + 1);
  }
  const std::size_t b = block_of_one(k, from_block, to_block);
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

namespace {

// Bit 0 of each of the ten six-bit fields of a packed word, and bit 5.
constexpr std::uint64_t field_lows() {
  std::uint64_t v = 0;
  for (std::size_t f = 0; f < kCodesPerWord; ++f) v |= std::uint64_t{1} << (6 * f);
  return v;
}
constexpr std::uint64_t kFieldLow = field_lows();
constexpr std::uint64_t kFieldHigh = kFieldLow << 5;

// Bit 5 of the lowest field of v that is zero is set; fields above it may
// be marked too (a borrow runs up), fields below never are.
constexpr std::uint64_t zero_fields(std::uint64_t v) { return (v - kFieldLow) & ~v & kFieldHigh; }

constexpr unsigned kStarCode = kCodeOf[static_cast<unsigned char>('*')];
constexpr unsigned kPlusCode = kCodeOf[static_cast<unsigned char>('+')];
constexpr unsigned kDotCode = kCodeOf[static_cast<unsigned char>('.')];
constexpr std::uint64_t kScanEdges = 6;

}  // namespace

std::uint64_t DomainSet::next_one(std::uint64_t pos) const {
  std::size_t w = static_cast<std::size_t>(pos / 64);
  if (w >= label_bitmap_.size()) return kNone;
  std::uint64_t word = label_bitmap_[w] >> (pos % 64);
  if (word != 0) return pos + static_cast<std::uint64_t>(std::countr_zero(word));
  while (++w < label_bitmap_.size())
    if (label_bitmap_[w] != 0)
      return 64 * static_cast<std::uint64_t>(w) + static_cast<std::uint64_t>(std::countr_zero(label_bitmap_[w]));
  return kNone;
}

std::uint64_t DomainSet::find_code(std::uint64_t from, std::uint64_t to, unsigned a, unsigned b, unsigned c) const {
  const std::uint64_t wa = kFieldLow * a;
  const std::uint64_t wb = kFieldLow * b;
  const std::uint64_t wc = kFieldLow * c;
  std::size_t w = static_cast<std::size_t>(from / kCodesPerWord);
  std::uint64_t base = static_cast<std::uint64_t>(w) * kCodesPerWord;
  std::uint64_t below = ~std::uint64_t{0} << (6 * (from - base));
  for (; base < to; ++w, base += kCodesPerWord, below = ~std::uint64_t{0}) {
    const std::uint64_t word = packed_labels_[w];
    const std::uint64_t hits = (zero_fields(word ^ wa) | zero_fields(word ^ wb) | zero_fields(word ^ wc)) & below;
    if (hits != 0) return std::min(to, base + static_cast<std::uint64_t>(std::countr_zero(hits)) / 6);
  }
  return to;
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
  // The 1 bits before pos. A node's edges lie between two 1 bits, so while
  // pos moves along them this stays what it was at the first: the child's
  // number needs no rank.
  std::uint64_t ones_before = 0;
  std::size_t i = 0;
  const std::uint64_t label_count = label_count_;
  const bool packed = !packed_labels_.empty();
  while (i < key.size()) {
    char c = key[i];
    bool matched = false;
    while (!matched) {
      // The node's edges run from pos up to the next 1 bit (or past the
      // bitmap's end, where the labels end the walk instead).
      const std::uint64_t run_end = next_one(pos);
      if (run_end == pos) {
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
        // The "." edge is searched for past the child's own edges, up to
        // the end of the labels.
        std::uint64_t p = start;
        if (packed && p >= child && p - child < label_count) {
          p = child + find_code(p - child, label_count, kDotCode, kDotCode, kDotCode);
        } else {
          while (p - child < label_count && label_at(static_cast<std::size_t>(p - child)) != '.') ++p;
        }
        if (p - child >= label_count) return false;
        pos = p;
        node = child;
        ones_before = rank1(p);
        i = j;
        c = '.';
        continue;
      }
      if (pos < node || pos - node >= label_count) return false;
      const unsigned code = kCodeOf[static_cast<unsigned char>(c)];
      // Nodes with many edges are scanned ten labels at a time. The few
      // edges of the deep nodes are not: there the processor, guessing the
      // first edge matches, already reads the child's bitmap while the
      // label is still on its way, and a scan whose result the next read
      // depends on would wait for the label first.
      if (packed && code != kEscape && (run_end == kNone || run_end - pos >= kScanEdges)) {
        // Every edge before the first "*", "+" or c is passed over; the
        // labels ending first ends the walk, as it would edge by edge.
        const std::uint64_t stop = run_end == kNone || run_end - node > label_count ? label_count : run_end - node;
        const std::uint64_t at = find_code(pos - node, stop, kStarCode, kPlusCode, code);
        if (at == stop) {
          if (node + stop != run_end) return false;
          pos = run_end;
          continue;
        }
        pos = node + at;
      }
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
    node = pos + 1 - ones_before;
    pos = select1(node - 1, node) + 1;
    // Past the last 1 bit select answers the bitmap's end.
    ones_before = std::min(node, ones_);
    // The next child, should this node's first edge match (as along the
    // single edges of a name's own labels), is found through this sample.
    if (const std::uint64_t next = (pos - ones_before) / kSelectStep; next < select_samples_.size())
      __builtin_prefetch(&select_samples_[static_cast<std::size_t>(next)]);
    ++i;
  }
  return bit(leaves_, node);
}

}  // namespace vexa::routing
