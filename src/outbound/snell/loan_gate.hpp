// LoanGate: who decides what becomes of a lent stream once its loan is
// closed. With none of the loan's operations running, the close decides;
// otherwise the last of them to end does, as it alone knows whether the
// stream was left whole (the server's end mark read, nothing cut halfway).
// A forced end (a timer giving up on those operations, an abort) may take
// the decision first. Whoever decides, it is taken once.
//
// One word, sequentially consistent throughout: the loan's operations run
// on its worker, while its close may come from any thread. An operation
// counted before it looks at the closed bit is seen by a close that sets
// the bit before it looks at the count, so an operation either runs before
// the decision or sees the loan closed and leaves the stream alone.
#pragma once

#include <atomic>
#include <cstdint>

namespace vexa::outbound::snell {

class LoanGate {
 public:
  enum class Closing : std::uint8_t {
    Again,    // closed before: nothing to do
    Decide,   // no operation runs: the caller decides now
    Deferred  // an operation runs: the last one to end decides
  };

  // An operation begins; false when the loan is closed, when it must not
  // touch the stream (it still calls leave).
  bool enter() { return (word_.fetch_add(kOne) & kClosed) == 0; }

  // The operation that entered has ended; `whole` false when it failed or
  // was cut short (the stream may be left mid-chunk). True when this call
  // is the one to decide.
  bool leave(bool whole) {
    if (!whole) word_.fetch_or(kCut);
    const std::uint32_t after = word_.fetch_sub(kOne) - kOne;
    return (after & kClosed) != 0 && after < kOne && claim();
  }

  Closing close() {
    const std::uint32_t before = word_.fetch_or(kClosed);
    if ((before & kClosed) != 0) return Closing::Again;
    if (before >= kOne) return Closing::Deferred;
    return claim() ? Closing::Decide : Closing::Again;
  }

  // Closes the loan and takes the decision whatever still runs; true once,
  // false when it was taken before.
  bool force() {
    word_.fetch_or(kClosed);
    return claim();
  }

  // Every operation that ended left the stream whole. For the decider.
  bool whole() const { return (word_.load() & kCut) == 0; }

 private:
  static constexpr std::uint32_t kClosed = 1;
  static constexpr std::uint32_t kDecided = 2;
  static constexpr std::uint32_t kCut = 4;
  static constexpr std::uint32_t kOne = 8;  // the running operations count from here

  bool claim() { return (word_.fetch_or(kDecided) & kDecided) == 0; }

  std::atomic<std::uint32_t> word_{0};
};

}  // namespace vexa::outbound::snell
