// The per-thread side of the main list's statistics, and the clock of one
// pass over it.
//
// Every connection that walks the list past a line misses there, so on a
// long list nearly all statistics are misses, from every worker at once.
// Their counts are not kept per line at all: the list derives them from how
// many passes were made and where each one stopped (rule_table.hpp). What a
// miss still writes is its time, into a slab of the walking thread (one
// writer each, nothing bounced between cores); the slabs also count the
// thread's passes and say whether one is under way, so that a switch of a
// line can wait for a moment when no pass runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "rules/rule.hpp"

namespace vexa::rules {

// The latest miss time of each line of one list, by line index: a slab per
// thread that walks the list, made on its first pass.
//
// A thread's own slab holds, per line, the time of its latest miss there as
// a 32-bit offset in nanoseconds from the slab's base: four bytes. An offset
// that would pass 32 bits moves the base, folding the slab's times into one
// latest time per line kept by the list (a sweep about every four seconds of
// matching). Times read back are exact either way.
class MissTimes {
 public:
  explicit MissTimes(std::size_t lines);
  ~MissTimes();
  MissTimes(const MissTimes&) = delete;
  MissTimes& operator=(const MissTimes&) = delete;

  // Where the calling thread records the misses of a pass stamped `at`.
  class Pass;
  // Starts a pass on this thread: counts it, and waits first while passes
  // are held (hold()).
  Pass enter(std::int64_t at);
  // Ends it; every pass entered must leave, normally or by an exception.
  void leave(const Pass& pass);
  inline void record(const Pass& pass, std::size_t index);

  // One miss outside any pass (tests of the times alone).
  void record(std::size_t index, std::int64_t at);
  // The latest (largest) time recorded for the line by any thread.
  std::int64_t last_at(std::size_t index) const;
  // Passes entered so far by all threads.
  std::uint64_t passes() const;

  // Waits until no pass is under way and keeps new ones from starting
  // until release(). One holder at a time; never from inside a pass.
  void hold();
  void release();

  // Bytes the slabs and the folded times hold now.
  std::size_t memory_bytes() const;

  // Threads past this many share one more slab of full words, written with
  // atomic operations.
  static constexpr std::size_t kOwnSlabs = 16;
  // The span of one base: offsets run 1 .. kSpan, 0 meaning none.
  static constexpr std::int64_t kSpan = 0xFFFFFFFF;

 private:
  struct OwnSlab;
  struct SharedSlab;
  [[gnu::noinline]] OwnSlab* make_own_slab(std::size_t which, std::int64_t at);
  SharedSlab* shared_slab();
  [[gnu::noinline]] void rebase(OwnSlab& slab, std::int64_t at);
  [[gnu::noinline]] void record_shared(std::size_t index, std::int64_t at);
  [[gnu::noinline]] void wait_while_held(OwnSlab& slab);
  std::int64_t slab_time(const OwnSlab& slab, std::size_t index) const;

  std::size_t lines_;
  std::atomic<OwnSlab*> own_[kOwnSlabs] = {};
  std::atomic<SharedSlab*> shared_{nullptr};
  // The latest time folded out of any slab, by line; made at the first fold.
  std::atomic<std::atomic<std::int64_t>*> folded_at_{nullptr};
  std::atomic<bool> held_{false};
};

class MissTimes::Pass {
 public:
  std::int64_t at() const { return at_; }

 private:
  friend class MissTimes;
  Pass(OwnSlab* slab, std::atomic<std::uint32_t>* entries, std::uint32_t offset, std::int64_t at)
      : slab_(slab), entries_(entries), offset_(offset), at_(at) {}
  OwnSlab* slab_;  // null: the shared slab
  std::atomic<std::uint32_t>* entries_;
  std::uint32_t offset_;
  std::int64_t at_;
};

inline void MissTimes::record(const Pass& pass, std::size_t index) {
  if (pass.entries_ == nullptr) [[unlikely]] {
    record_shared(index, pass.at_);
    return;
  }
  // The only writer of this slab: a plain read and write, no locked
  // operation. The latest time is the largest: a clock set back by less
  // than the span leaves the later time standing, as a fold would.
  std::atomic<std::uint32_t>& e = pass.entries_[index];
  if (pass.offset_ > e.load(std::memory_order_relaxed)) e.store(pass.offset_, std::memory_order_relaxed);
}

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
