// DomainKeyList: the reversed keys of many domain patterns, gathered for one
// bake, mostly read where the patterns were written.
//
// A pattern that lies in the list's source text and is plain ASCII costs
// one 8-byte reference per key: its key is the pattern read backwards and
// lower-cased, at most with a "+" after it. Anything else (non-ASCII, odd
// shapes, patterns from elsewhere) is checked and stored as
// append_reversed_keys stores it. Either way the keys are those a DomainTrie
// filled with the same patterns lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "routing/domain_trie.hpp"

namespace vexa::routing {

class DomainKeyList {
 public:
  // `source` must stay unchanged until the list is dropped.
  explicit DomainKeyList(std::string_view source = {});
  ~DomainKeyList();
  DomainKeyList(DomainKeyList&& other) noexcept;
  DomainKeyList& operator=(DomainKeyList&& other) noexcept;
  DomainKeyList(const DomainKeyList&) = delete;
  DomainKeyList& operator=(const DomainKeyList&) = delete;

  // Room for this many keys ahead; only the part used becomes resident.
  void expect(std::size_t keys);
  // False (nothing added) where DomainTrie::insert would refuse it.
  bool add(std::string_view pattern);

  // Sorts the keys and drops repeats; once done, further adds are refused.
  void sort_distinct();
  bool sorted() const { return sorted_; }
  std::size_t size() const { return count_; }

  class Key {
   public:
    std::size_t size() const;
    char operator[](std::size_t i) const;

   private:
    friend class DomainKeyList;
    Key(const DomainKeyList& list, std::uint32_t start, std::uint32_t meta)
        : list_(&list), start_(start), meta_(meta) {}
    const DomainKeyList* list_;
    std::uint32_t start_;
    std::uint32_t meta_;
  };
  // Key i in sorted order; only after sort_distinct.
  Key key(std::size_t i) const;

  // Bytes held now (references and stored keys).
  std::size_t memory_bytes() const;

 private:
  struct Entry;
  struct Ref;
  bool add_in_place(std::string_view pattern);
  void push(std::uint32_t start, std::uint32_t meta);
  Key view(std::uint32_t start, std::uint32_t meta) const { return Key(*this, start, meta); }
  void release();

  std::string_view source_;
  DomainKeyArena stored_;
  // Pages mapped for the entries: while gathering, 16-byte entries that
  // carry each key's first bytes for the sort; once sorted, packed down in
  // place to 8-byte references and the rest unmapped.
  void* pages_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t count_ = 0;
  bool sorted_ = false;
};

}  // namespace vexa::routing
