// The miss statistics of the main list and the clock of one pass over it.
//
// Every connection that walks the list past a rule counts a miss there, so
// on a long list nearly all counting is misses, from every worker at once.
// Misses are therefore counted in per-thread slabs shared by the whole list
// (one writer each, nothing bounced between cores) and summed when read;
// hits, at most a few per connection, are kept beside the lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "rules/rule.hpp"

namespace vexa::rules {

// The miss counters of one rule list, by rule index: a slab per thread
// that has counted, made on its first miss. The list's run-time switches
// live here too, one beside the other in rule order, where a walk over
// the list reads them.
//
// A thread's own slab holds, per rule, a 32-bit count and the time of the
// latest miss as a 32-bit offset in nanoseconds from the slab's base: eight
// bytes, half of two full words. An offset that would pass 32 bits moves
// the base, folding the slab's times into one latest time per rule kept by
// the list (a sweep about every four seconds of matching); a count that
// would wrap carries into the list's few exact sums. Figures read back are
// exact either way.
class MissCounters {
 public:
  explicit MissCounters(std::size_t rules);
  ~MissCounters();
  MissCounters(const MissCounters&) = delete;
  MissCounters& operator=(const MissCounters&) = delete;

  void count(std::size_t index, std::int64_t at);
  std::uint64_t misses(std::size_t index) const;
  void set_disabled(std::size_t index, bool disabled) { disabled_[index].store(disabled, std::memory_order_relaxed); }
  bool is_disabled(std::size_t index) const { return disabled_[index].load(std::memory_order_relaxed); }
  // The latest (largest) time counted for the rule by any thread.
  std::int64_t last_at(std::size_t index) const;
  // Bytes the slabs and the folded times hold now.
  std::size_t memory_bytes() const;

  // Threads past this many share one more slab of full words, counted with
  // atomic adds.
  static constexpr std::size_t kOwnSlabs = 16;
  // The span of one base: offsets run 1 .. kSpan, 0 meaning none.
  static constexpr std::int64_t kSpan = 0xFFFFFFFF;

 private:
  friend class RuleTable;
  struct OwnSlab;
  struct SharedSlab;
  // Where this thread counts misses stamped `at`: its own slab (null past
  // kOwnSlabs threads) with the base moved first if `at` needs it, and
  // the offset that stands for `at` there.
  struct Place {
    OwnSlab* slab;
    std::uint32_t offset;
  };
  Place place(std::int64_t at);
  void count_at(const Place& place, std::size_t index, std::int64_t at);
  // A rule's count and time side by side: a miss writes one place.
  struct Entry {
    std::atomic<std::uint32_t> count;
    std::atomic<std::uint32_t> since;  // at - base + 1; 0: none
  };
  static Entry* entries_of(OwnSlab& slab);
  // One miss in the thread's own slab.
  void bump(OwnSlab& slab, Entry& e, std::size_t index, std::uint32_t offset) {
    // The only writer of this slab: plain reads and writes, no locked adds.
    const std::uint32_t n = e.count.load(std::memory_order_relaxed);
    if (n == UINT32_MAX) [[unlikely]] {
      carry(slab, index);
    } else {
      e.count.store(n + 1, std::memory_order_relaxed);
    }
    // The latest time is the largest: a clock set back by less than the span
    // leaves the later time standing, as a fold would.
    if (offset > e.since.load(std::memory_order_relaxed)) e.since.store(offset, std::memory_order_relaxed);
  }
  [[gnu::noinline]] OwnSlab* make_own_slab(std::size_t which, std::int64_t at);
  SharedSlab* shared_slab();
  [[gnu::noinline]] void rebase(OwnSlab& slab, std::int64_t at);
  [[gnu::noinline]] void carry(OwnSlab& slab, std::size_t index);
  std::int64_t slab_time(const OwnSlab& slab, std::size_t index) const;

  std::size_t rules_;
  std::unique_ptr<std::atomic<bool>[]> disabled_;
  std::atomic<OwnSlab*> own_[kOwnSlabs] = {};
  std::atomic<SharedSlab*> shared_{nullptr};
  // The latest time folded out of any slab, by rule; made at the first fold.
  std::atomic<std::atomic<std::int64_t>*> folded_at_{nullptr};
  mutable std::mutex carry_mutex_;
  std::unordered_map<std::size_t, std::uint64_t> carried_;
};

// One wall-clock reading for a whole pass over a rule list: the matcher
// opens a pass scope on the thread that walks the list (a walk never
// suspends), and every rule counted in it is stamped with that instant.
// Outside a scope each count reads the clock itself.
class PassClock {
 public:
  PassClock();
  ~PassClock();
  PassClock(const PassClock&) = delete;
  PassClock& operator=(const PassClock&) = delete;

  // Nanoseconds since the Unix epoch; 0 before it.
  static std::int64_t now();

 private:
  std::int64_t outer_;
};

}  // namespace vexa::rules
