// The statistics wrapper around every rule of the main list: hit and miss
// counts with the time of the last of each, and a run-time switch.
//
// Every connection that walks the list past a rule counts a miss there, so
// on a long list nearly all counting is misses, from every worker at once.
// Misses are therefore counted in per-thread slabs shared by the whole list
// (one writer each, nothing bounced between cores) and summed when read;
// hits, at most a few per connection, stay in the rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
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
  friend class TrackedWalk;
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
  // One miss in the thread's own slab.
  struct Entry;
  void bump(OwnSlab& slab, Entry& entry, std::size_t index, std::uint32_t offset);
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

class TrackedRule final : public Rule, public RuleExtra {
 public:
  // Counts its misses alone.
  explicit TrackedRule(std::unique_ptr<Rule> inner);
  // Rule `index` of a list whose misses `counters` holds.
  TrackedRule(std::unique_ptr<Rule> inner, std::shared_ptr<MissCounters> counters, std::size_t index);

  RuleType rule_type() const override { return inner_->rule_type(); }
  // While disabled: no match, nothing counted, the inner rule not asked.
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  const std::string& adapter() const override { return inner_->adapter(); }
  std::string payload() const override { return inner_->payload(); }
  std::vector<std::string> provider_names() const override { return inner_->provider_names(); }
  RuleExtra* extra() const override { return const_cast<TrackedRule*>(this); }

  void set_disabled(bool disabled) override { counters_->set_disabled(index_, disabled); }
  bool is_disabled() const override { return counters_->is_disabled(index_); }
  std::uint64_t hit_count() const override { return hits_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds hit_at() const override { return std::chrono::nanoseconds(hit_at_.load(std::memory_order_relaxed)); }
  std::uint64_t miss_count() const override { return counters_->misses(index_); }
  std::chrono::nanoseconds miss_at() const override { return std::chrono::nanoseconds(counters_->last_at(index_)); }
  const Rule& inner() const { return *inner_; }

 private:
  friend class TrackedWalk;
  void count_hit(std::int64_t at) const {
    hits_.fetch_add(1, std::memory_order_relaxed);
    hit_at_.store(at, std::memory_order_relaxed);
  }

  std::unique_ptr<Rule> inner_;
  std::shared_ptr<MissCounters> counters_;
  std::size_t index_;
  mutable std::atomic<std::uint64_t> hits_{0};
  mutable std::atomic<std::int64_t> hit_at_{0};
};

// A walk over a list whose every rule is a TrackedRule of one
// MissCounters at its own index, as the configuration builds the main
// list. The wrappers' work is done here for the whole pass: the thread's
// slab and the pass instant are settled once, and each rule costs reads
// of flat arrays in rule order (inner rule, switch, slab entry) instead of
// a visit to its wrapper on the way to the inner rule. Figures come out
// as the wrappers' own match would leave them.
class TrackedWalk {
 public:
  // Absent for a list of another form.
  static std::optional<TrackedWalk> of(const RuleList& list);

  // Asks the enabled rules in order, counting hits and misses; each rule
  // that matches is offered to accept(wrapper, answer), and the first one
  // it takes ends the walk. Returns that rule's index, or the list's size.
  // Never suspends, so the thread's slab stays the thread's.
  template <class Accept>
  std::size_t first(Metadata& metadata, const MatchHelper& helper, Accept&& accept) const {
    void* context = const_cast<void*>(static_cast<const void*>(&accept));
    return first_of(metadata, helper, context, [](void* a, const Rule& rule, const RuleMatch& answer) {
      return (*static_cast<std::remove_reference_t<Accept>*>(a))(rule, answer);
    });
  }

 private:
  using AcceptFn = bool (*)(void*, const Rule&, const RuleMatch&);
  std::size_t first_of(Metadata& metadata, const MatchHelper& helper, void* context, AcceptFn accept) const;

  std::shared_ptr<MissCounters> counters_;
  std::vector<const Rule*> inner_;
  std::vector<const TrackedRule*> wrappers_;
};

}  // namespace vexa::rules
