#include "rules/tracked.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vexa::rules {

namespace {

// Each thread's slab number, given once: no two threads ever share one of
// the own slabs, so a slab has a single writer.
// Constant-initialised, so reading it costs no guard check per count.
thread_local std::size_t slab_of_thread = SIZE_MAX;

[[gnu::noinline]] std::size_t first_slab_of_thread() {
  static std::atomic<std::size_t> next{0};
  slab_of_thread = std::min(next.fetch_add(1, std::memory_order_relaxed), MissTimes::kOwnSlabs);
  return slab_of_thread;
}

inline std::size_t thread_slab() {
  if (slab_of_thread == SIZE_MAX) [[unlikely]]
    return first_slab_of_thread();
  return slab_of_thread;
}

void raise_to(std::atomic<std::int64_t>& slot, std::int64_t t) {
  std::int64_t seen = slot.load(std::memory_order_relaxed);
  while (seen < t && !slot.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
  }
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

// One writer, its owning thread. The base is two 32-bit halves so that no
// 64-bit atomic is needed where they are library calls (32-bit MIPS);
// readers take base and offset together under the sequence number, odd
// while the base moves.
struct MissTimes::OwnSlab {
  OwnSlab(std::size_t lines, std::int64_t at) : entries(new std::atomic<std::uint32_t>[lines]()) { set_base(at); }
  std::int64_t base() const {
    return static_cast<std::int64_t>((std::uint64_t{base_hi.load(std::memory_order_relaxed)} << 32) |
                                     base_lo.load(std::memory_order_relaxed));
  }
  void set_base(std::int64_t at) {
    writer_base = at;
    base_hi.store(static_cast<std::uint32_t>(static_cast<std::uint64_t>(at) >> 32), std::memory_order_relaxed);
    base_lo.store(static_cast<std::uint32_t>(static_cast<std::uint64_t>(at)), std::memory_order_relaxed);
  }

  std::int64_t writer_base = 0;  // the base as the writer keeps it for itself
  std::atomic<std::uint32_t> sequence{0};
  std::atomic<std::uint32_t> base_hi{0};
  std::atomic<std::uint32_t> base_lo{0};
  // Set while the owner walks the list.
  std::atomic<std::uint32_t> in_pass{0};
  std::atomic<std::uint64_t> passes{0};
  std::unique_ptr<std::atomic<std::uint32_t>[]> entries;  // at - base + 1; 0: none
};

struct MissTimes::SharedSlab {
  explicit SharedSlab(std::size_t lines) : at(new std::atomic<std::int64_t>[lines]()) {}
  std::atomic<std::uint32_t> in_pass{0};  // passes of these threads under way
  std::atomic<std::uint64_t> passes{0};
  std::unique_ptr<std::atomic<std::int64_t>[]> at;
};

MissTimes::MissTimes(std::size_t lines) : lines_(lines) {}

MissTimes::~MissTimes() {
  for (auto& s : own_) delete s.load(std::memory_order_relaxed);
  delete shared_.load(std::memory_order_relaxed);
  delete[] folded_at_.load(std::memory_order_relaxed);
}

MissTimes::OwnSlab* MissTimes::make_own_slab(std::size_t which, std::int64_t at) {
  // Only this thread ever makes or writes this slab.
  auto* s = new OwnSlab(lines_, at);
  own_[which].store(s, std::memory_order_release);
  return s;
}

MissTimes::SharedSlab* MissTimes::shared_slab() {
  SharedSlab* s = shared_.load(std::memory_order_acquire);
  if (s != nullptr) return s;
  auto* made = new SharedSlab(lines_);
  if (shared_.compare_exchange_strong(s, made, std::memory_order_acq_rel)) return made;
  delete made;
  return s;
}

void MissTimes::rebase(OwnSlab& slab, std::int64_t at) {
  std::atomic<std::int64_t>* folded = folded_at_.load(std::memory_order_acquire);
  if (folded == nullptr) {
    auto* made = new std::atomic<std::int64_t>[lines_]();
    if (folded_at_.compare_exchange_strong(folded, made, std::memory_order_acq_rel)) {
      folded = made;
    } else {
      delete[] made;
    }
  }
  const std::uint32_t sequence = slab.sequence.load(std::memory_order_relaxed);
  slab.sequence.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  const std::int64_t base = slab.writer_base;
  for (std::size_t i = 0; i < lines_; ++i) {
    const std::uint32_t offset = slab.entries[i].load(std::memory_order_relaxed);
    if (offset == 0) continue;
    raise_to(folded[i], base + offset - 1);
    slab.entries[i].store(0, std::memory_order_relaxed);
  }
  slab.set_base(at);
  slab.sequence.store(sequence + 2, std::memory_order_release);
}

// A pass says it is under way, then looks whether passes are held; the
// holder says so, then looks whether any pass is under way. With a full
// fence between each one's store and load, at least one of the two sees the
// other: a pass never runs while a holder thinks none does. Only a pass
// that goes on counts itself, and before any count it writes (readers take
// the counts first, then the passes).
MissTimes::Pass MissTimes::enter(std::int64_t at) {
  const std::size_t which = thread_slab();
  if (which >= kOwnSlabs) [[unlikely]] {
    SharedSlab& s = *shared_slab();
    while (true) {
      s.in_pass.fetch_add(1, std::memory_order_seq_cst);
      if (!held_.load(std::memory_order_seq_cst)) break;
      s.in_pass.fetch_sub(1, std::memory_order_release);
      while (held_.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    s.passes.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    return Pass(nullptr, nullptr, 0, at);
  }
  OwnSlab* own = own_[which].load(std::memory_order_acquire);
  if (own == nullptr) [[unlikely]]
    own = make_own_slab(which, at);
  own->in_pass.store(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (held_.load(std::memory_order_acquire)) [[unlikely]]
    wait_while_held(*own);
  own->passes.store(own->passes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  // A time before the base (the clock set back) moves it as well.
  if (at < own->writer_base || at - own->writer_base >= kSpan) [[unlikely]]
    rebase(*own, at);
  return Pass(own, own->entries.get(), static_cast<std::uint32_t>(at - own->writer_base + 1), at);
}

void MissTimes::wait_while_held(OwnSlab& slab) {
  do {
    slab.in_pass.store(0, std::memory_order_release);
    while (held_.load(std::memory_order_acquire)) std::this_thread::yield();
    slab.in_pass.store(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  } while (held_.load(std::memory_order_acquire));
}

void MissTimes::leave(const Pass& pass) {
  if (pass.slab_ == nullptr) [[unlikely]] {
    shared_.load(std::memory_order_relaxed)->in_pass.fetch_sub(1, std::memory_order_release);
    return;
  }
  pass.slab_->in_pass.store(0, std::memory_order_release);
}

void MissTimes::hold() {
  held_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const auto& s : own_)
    if (const OwnSlab* slab = s.load(std::memory_order_acquire))
      while (slab->in_pass.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  if (const SharedSlab* shared = shared_.load(std::memory_order_acquire))
    while (shared->in_pass.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void MissTimes::release() { held_.store(false, std::memory_order_release); }

void MissTimes::record_shared(std::size_t index, std::int64_t at) { raise_to(shared_slab()->at[index], at); }

void MissTimes::record(std::size_t index, std::int64_t at) {
  const Pass pass = enter(at);
  record(pass, index);
  leave(pass);
}

std::uint64_t MissTimes::passes() const {
  std::uint64_t sum = 0;
  for (const auto& s : own_)
    if (const OwnSlab* slab = s.load(std::memory_order_acquire)) sum += slab->passes.load(std::memory_order_relaxed);
  if (const SharedSlab* shared = shared_.load(std::memory_order_acquire))
    sum += shared->passes.load(std::memory_order_relaxed);
  return sum;
}

std::int64_t MissTimes::slab_time(const OwnSlab& slab, std::size_t index) const {
  while (true) {
    const std::uint32_t before = slab.sequence.load(std::memory_order_acquire);
    const std::int64_t base = slab.base();
    const std::uint32_t offset = slab.entries[index].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1) == 0 && slab.sequence.load(std::memory_order_relaxed) == before)
      return offset == 0 ? 0 : base + offset - 1;
  }
}

std::int64_t MissTimes::last_at(std::size_t index) const {
  std::int64_t latest = 0;
  for (const auto& s : own_)
    if (const OwnSlab* slab = s.load(std::memory_order_acquire)) latest = std::max(latest, slab_time(*slab, index));
  if (const SharedSlab* shared = shared_.load(std::memory_order_acquire))
    latest = std::max(latest, shared->at[index].load(std::memory_order_relaxed));
  // Read last: a time folded out of a slab read after its move is here.
  if (const std::atomic<std::int64_t>* folded = folded_at_.load(std::memory_order_acquire))
    latest = std::max(latest, folded[index].load(std::memory_order_relaxed));
  return latest;
}

std::size_t MissTimes::memory_bytes() const {
  std::size_t bytes = 0;
  for (const auto& s : own_)
    if (s.load(std::memory_order_acquire) != nullptr) bytes += lines_ * sizeof(std::uint32_t);
  if (shared_.load(std::memory_order_acquire) != nullptr) bytes += lines_ * sizeof(std::int64_t);
  if (folded_at_.load(std::memory_order_acquire) != nullptr) bytes += lines_ * sizeof(std::int64_t);
  return bytes;
}

}  // namespace vexa::rules
