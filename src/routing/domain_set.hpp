// DomainSet: the immutable, compact form of a set of domain patterns. A
// level-order trie over the reversed patterns: two bits per node, one bit
// and one byte per edge, walked with rank and select over a bit vector.
//
// A "+" edge accepts whatever rest of the name reaches it, and a "*" edge
// stands for one label; the search for the "." edge after a "*" runs on past
// the child's own edges. Stored sets (MRS files) depend on both, so they stay.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "routing/domain_trie.hpp"

namespace vexa::routing {

class DomainKeyList;

class DomainSet {
 public:
  // Label bytes taken one at a time as they are read or built, stored as
  // the set keeps them (see below) without a plain copy of them all first.
  // `expected` is the count announced; with `sized_ahead` false (the count
  // came from outside) storage follows the bytes that arrive instead.
  class LabelPacker {
   public:
    LabelPacker(std::uint64_t expected, bool sized_ahead);
    // For a builder that knows where each label goes but not in order:
    // `count` labels, each written once by place() (never push()). Only
    // the packed form is held meanwhile, not the bytes as well.
    static LabelPacker placed(std::uint64_t count);
    void push(std::uint8_t byte);
    void push(std::span<const std::uint8_t> bytes);
    void place(std::uint64_t index, std::uint8_t byte);
    std::uint64_t size() const { return count_; }

   private:
    friend class DomainSet;
    void to_plain();
    void placed_to_plain();
    void to_packed();
    void finish();

    std::uint64_t expected_;
    bool sized_ahead_;
    bool plain_ = false;
    bool placed_ = false;  // escapes listed as they were placed, not by index
    std::uint64_t count_ = 0;
    std::uint64_t escapes_ = 0;
    unsigned slot_ = 0;  // the next code's place in the last word
    std::vector<std::uint64_t> packed_;
    std::vector<std::uint32_t> escape_index_;
    std::vector<std::uint8_t> escape_byte_;
    std::vector<std::uint8_t> plain_bytes_;
  };

  // Absent when the trie holds no pattern.
  template <class T>
  static std::optional<DomainSet> from_trie(const DomainTrie<T>& trie) {
    if (auto arena = trie.reversed_key_arena()) return from_key_arena(*arena);
    return from_reversed_keys(trie.reversed_domains());
  }
  // Keys as reversed_domains gives them, in any order, duplicates allowed.
  static std::optional<DomainSet> from_reversed_keys(std::vector<std::string> keys);
  static std::optional<DomainSet> from_key_arena(const DomainKeyArena& arena);
  // Sorts the list first if it is not yet.
  static std::optional<DomainSet> from_key_list(DomainKeyList& keys);
  // The three stored vectors; the rank table is derived here. Nothing is
  // checked: lookups never read outside the vectors whatever they hold.
  static DomainSet from_vectors(std::vector<std::uint64_t> leaves, std::vector<std::uint64_t> label_bitmap,
                                std::vector<std::uint8_t> labels);
  static DomainSet from_packed(std::vector<std::uint64_t> leaves, std::vector<std::uint64_t> label_bitmap,
                               LabelPacker labels);

  bool contains(std::string_view domain) const;

  const std::vector<std::uint64_t>& leaves() const { return leaves_; }
  const std::vector<std::uint64_t>& label_bitmap() const { return label_bitmap_; }
  // The label bytes as stored; unpacked on request.
  std::vector<std::uint8_t> labels() const;
  // Entry w: the 1 bits of label_bitmap before word w; one entry more than
  // the bitmap has words. Computed on request: lookups read the smaller
  // block directory instead.
  std::vector<std::uint64_t> rank_prefix() const;
  // Bytes the set holds: its three vectors, the rank directory and the
  // select samples.
  std::size_t memory_bytes() const;

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  // Fills the rank directory and select samples from label_bitmap_.
  void index_bitmap();
  bool bit(const std::vector<std::uint64_t>& words, std::uint64_t i) const;
  std::uint64_t rank1(std::uint64_t q) const;
  // The position of the 1 bit with index k. With labels_of, the labels
  // of that node's first edges (it is the node after that 1 bit) are
  // fetched ahead.
  std::uint64_t select1(std::uint64_t k, std::uint64_t labels_of = kNone) const;
  // The last block that starts at or before the 1 bit with index k,
  // searched in the blocks [from, to).
  std::size_t block_of_one(std::uint64_t k, std::size_t from, std::size_t to) const;
  std::uint64_t zeros(std::uint64_t q) const { return q - rank1(q); }
  std::uint64_t block_base(std::size_t block) const { return blocks_[2 * block]; }
  // The 1 bits in the block's words before word j (0..7).
  unsigned block_sub(std::size_t block, unsigned j) const {
    return j == 0 ? 0 : static_cast<unsigned>((blocks_[2 * block + 1] >> (9 * (j - 1))) & 0x1FF);
  }
  // key: reversed and lower-cased.
  bool contains_key(std::string_view key) const;
  // The first 1 bit of the bitmap at or after pos; kNone when there is none.
  std::uint64_t next_one(std::uint64_t pos) const;
  // The first packed label index in [from, to) whose code is a, b or c;
  // `to` when none is.
  std::uint64_t find_code(std::uint64_t from, std::uint64_t to, unsigned a, unsigned b, unsigned c) const;

  std::vector<std::uint64_t> leaves_;
  std::vector<std::uint64_t> label_bitmap_;
  // The labels in six bits each, ten to a word: nearly every label byte of
  // a domain is a letter, digit, '-', '.', '*', '+' or '_'. Any other byte
  // is stored as the escape code with the byte listed by its index beside
  // the words. Where such bytes are common the bytes are kept as they are.
  std::uint8_t label_at(std::size_t i) const;
  std::uint64_t label_count_ = 0;
  std::vector<std::uint64_t> packed_labels_;
  std::vector<std::uint32_t> escape_index_;
  std::vector<std::uint8_t> escape_byte_;
  std::vector<std::uint8_t> plain_labels_;
  // Derived, never stored: for each block of eight bitmap words, the 1 bits
  // before the block, then the counts within it before each of its words 1
  // to 7 packed nine bits apiece. A rank is one read of this pair and one
  // population count.
  static constexpr std::size_t kBlockWords = 8;
  std::vector<std::uint64_t> blocks_;
  std::uint64_t ones_ = 0;
  // Derived likewise: entry j is the position of the 1 bit with index
  // j * kSelectStep, where select starts a scan of a few words. Empty when
  // positions would not fit 32 bits; select then searches the blocks.
  static constexpr std::uint64_t kSelectStep = 256;
  std::vector<std::uint32_t> select_samples_;
};

}  // namespace vexa::routing
