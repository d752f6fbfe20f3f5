#include "rules/tracked.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace vexa::rules {

namespace {

// Each thread's slab number, given once: no two threads ever share one of
// the own slabs, so a slab has a single writer.
// Constant-initialised, so reading it costs no guard check per count.
thread_local std::size_t slab_of_thread = SIZE_MAX;

[[gnu::noinline]] std::size_t first_slab_of_thread() {
  static std::atomic<std::size_t> next{0};
  slab_of_thread = std::min(next.fetch_add(1, std::memory_order_relaxed), MissCounters::kOwnSlabs);
  return slab_of_thread;
}

inline std::size_t thread_slab() {
  if (slab_of_thread == SIZE_MAX) [[unlikely]]
    return first_slab_of_thread();
  return slab_of_thread;
}

// The instant of the pass this thread walks; -1 outside a pass.
thread_local std::int64_t pass_instant = -1;

std::int64_t read_wall_clock() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns > 0 ? ns : 0;
}

}  // namespace

PassClock::PassClock() : outer_(pass_instant) { pass_instant = read_wall_clock(); }

PassClock::~PassClock() { pass_instant = outer_; }

std::int64_t PassClock::now() { return pass_instant >= 0 ? pass_instant : read_wall_clock(); }

namespace {

// The instant for a count inside the matcher's pass without a call.
inline std::int64_t pass_now() {
  if (pass_instant >= 0) [[likely]]
    return pass_instant;
  return read_wall_clock();
}

}  // namespace

MissCounters::MissCounters(std::size_t rules) : rules_(rules) {}

MissCounters::~MissCounters() {
  for (auto& s : slabs_) delete[] s.load(std::memory_order_relaxed);
}

MissCounters::Entry* MissCounters::make_slab(std::size_t which) {
  Entry* s = nullptr;
  auto* made = new Entry[rules_];
  if (slabs_[which].compare_exchange_strong(s, made, std::memory_order_acq_rel)) return made;
  delete[] made;
  return s;
}

// Every rule that misses on every pass comes here: the common case is
// kept to a thread-local read, one pointer load and the two stores.
void MissCounters::count(std::size_t index, std::int64_t at) {
  const std::size_t which = thread_slab();
  Entry* s = slabs_[which].load(std::memory_order_acquire);
  if (s == nullptr) [[unlikely]]
    s = make_slab(which);
  Entry& e = s[index];
  if (which < kOwnSlabs) {
    // The only writer of this slab: a plain read and write, no locked add.
    e.misses.store(e.misses.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  } else {
    e.misses.fetch_add(1, std::memory_order_relaxed);
  }
  e.at.store(at, std::memory_order_relaxed);
}

std::uint64_t MissCounters::misses(std::size_t index) const {
  std::uint64_t sum = 0;
  for (const auto& s : slabs_)
    if (const Entry* slab = s.load(std::memory_order_acquire)) sum += slab[index].misses.load(std::memory_order_relaxed);
  return sum;
}

std::int64_t MissCounters::last_at(std::size_t index) const {
  std::int64_t latest = 0;
  for (const auto& s : slabs_)
    if (const Entry* slab = s.load(std::memory_order_acquire))
      latest = std::max(latest, slab[index].at.load(std::memory_order_relaxed));
  return latest;
}

TrackedRule::TrackedRule(std::unique_ptr<Rule> inner) : TrackedRule(std::move(inner), std::make_shared<MissCounters>(1), 0) {}

TrackedRule::TrackedRule(std::unique_ptr<Rule> inner, std::shared_ptr<MissCounters> counters, std::size_t index)
    : inner_(std::move(inner)), counters_(std::move(counters)), index_(index) {}

RuleMatch TrackedRule::match(Metadata& metadata, const MatchHelper& helper) const {
  if (is_disabled()) return {};
  const RuleMatch got = inner_->match(metadata, helper);
  const std::int64_t now = pass_now();
  if (got.matched) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    hit_at_.store(now, std::memory_order_relaxed);
  } else {
    counters_->count(index_, now);
  }
  return got;
}

}  // namespace vexa::rules
