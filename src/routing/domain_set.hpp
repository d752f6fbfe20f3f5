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
#include <string>
#include <string_view>
#include <vector>

#include "routing/domain_trie.hpp"

namespace vexa::routing {

class DomainSet {
 public:
  // Absent when the trie holds no pattern.
  template <class T>
  static std::optional<DomainSet> from_trie(const DomainTrie<T>& trie) {
    if (auto arena = trie.reversed_key_arena()) return from_key_arena(*arena);
    return from_reversed_keys(trie.reversed_domains());
  }
  // Keys as reversed_domains gives them, in any order, duplicates allowed.
  static std::optional<DomainSet> from_reversed_keys(std::vector<std::string> keys);
  static std::optional<DomainSet> from_key_arena(const DomainKeyArena& arena);
  // The three stored vectors; the rank table is derived here. Nothing is
  // checked: lookups never read outside the vectors whatever they hold.
  static DomainSet from_vectors(std::vector<std::uint64_t> leaves, std::vector<std::uint64_t> label_bitmap,
                                std::vector<std::uint8_t> labels);

  bool contains(std::string_view domain) const;

  const std::vector<std::uint64_t>& leaves() const { return leaves_; }
  const std::vector<std::uint64_t>& label_bitmap() const { return label_bitmap_; }
  const std::vector<std::uint8_t>& labels() const { return labels_; }
  const std::vector<std::uint64_t>& rank_prefix() const { return rank_prefix_; }
  // Bytes the set holds: its four vectors and the select hints.
  std::size_t memory_bytes() const;

 private:
  bool bit(const std::vector<std::uint64_t>& words, std::uint64_t i) const;
  std::uint64_t rank1(std::uint64_t q) const;
  std::uint64_t select1(std::uint64_t k) const;
  // Lookups keep the word select last stopped in and the count of 1 bits
  // before it: the next rank is almost always in that word or the next few,
  // so it is counted from there rather than read from the table.
  struct Cursor {
    std::uint64_t word = 0;
    std::uint64_t rank = 0;
  };
  std::uint64_t rank1_near(std::uint64_t q, const Cursor& cursor) const;
  std::uint64_t select1(std::uint64_t k, Cursor& cursor) const;
  std::uint64_t zeros(std::uint64_t q) const { return q - rank1(q); }

  std::vector<std::uint64_t> leaves_;
  std::vector<std::uint64_t> label_bitmap_;
  std::vector<std::uint8_t> labels_;
  std::vector<std::uint64_t> rank_prefix_;
  // Derived like the rank table, never stored: entry j locates the 1 bit
  // with index j * kSelectStep as (word << 8) | (1 bits before it in that
  // word), so select starts a short forward scan of the bitmap there instead
  // of searching the whole table.
  static constexpr std::uint64_t kSelectStep = 256;
  std::vector<std::uint64_t> select_hints_;
};

}  // namespace vexa::routing
