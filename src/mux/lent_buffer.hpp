// LentBuffer: the buffer a stream's waiting reader lends its session's
// reader, which copies payload bytes from its read-ahead straight into it:
// the bytes then pass through user space once, as they do from a plain
// socket, instead of into a queued buffer of their own first. One offer may
// take the payloads of several frames, so the reader hands on as much as
// its buffer holds in one piece.
//
// Not locked itself: the stream's state keeps it under its own lock, with
// whatever else decides whether the offer may be filled (bytes queued ahead
// of it must go first).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/buffer.hpp"
#include "mux/carrier_reader.hpp"

namespace vexa::mux {

class LentBuffer {
 public:
  // Whether room is left in a lent buffer.
  bool has_room() const { return lent_.size() > filled_; }
  base::ByteSpan room() const { return lent_.subspan(filled_); }
  // How much of the lent buffer is filled.
  std::size_t held() const { return filled_; }
  void filled(std::size_t k) { filled_ += k; }
  void lend(base::ByteSpan out) {
    lent_ = out;
    filled_ = 0;
  }
  // Takes the buffer back: how much of it was filled.
  std::size_t withdraw() {
    lent_ = {};
    return std::exchange(filled_, 0);
  }
  // Takes the buffer back from a read that leaves without returning, whose
  // buffer was `out`: a copy of what it was handed (empty when nothing), for
  // the next read to take first.
  base::Buffer withdraw_copy(base::ConstByteSpan out) {
    const std::size_t n = withdraw();
    base::Buffer kept;
    if (n == 0) return kept;
    kept = base::Buffer::with_size(n);
    (void)kept.write(out.first(n));
    return kept;
  }

 private:
  base::ByteSpan lent_;
  std::size_t filled_ = 0;
};

// Moves up to out.size() of `from`'s bytes into `out`: the count.
inline std::size_t copy_out(base::Buffer& from, base::ByteSpan out) {
  const std::size_t k = std::min(out.size(), from.len());
  if (k == 0) return 0;
  std::memcpy(out.data(), from.data().data(), k);
  from.advance(k);
  return k;
}

// The hand of a stream's state: under `mutex`, and only while `open()`
// holds, lets `copy` fill the room of `lent` (it is given the room and how
// much is filled before it, and returns how much it wrote), then wakes the
// reader with `wake()`: the count.
template <class Open, class Copy, class Wake>
std::size_t hand_into(std::mutex& mutex, LentBuffer& lent, Open&& open, Copy&& copy, Wake&& wake) {
  std::size_t k = 0;
  {
    std::lock_guard lock(mutex);
    if (!open()) return 0;
    k = copy(lent.room(), lent.held());
    lent.filled(k);
  }
  if (k > 0) wake();
  return k;
}

// What a stream's state `S` offers hand_payload from its lent buffer. `S`
// holds `mutex`, `lent`, its queued `chunks`, the `kept` bytes of an
// abandoned read and `closed`, and wakes its reader with wake_reader(): a
// lent buffer is filled only while nothing queued or kept is ahead of it.
template <class S>
struct LendsToReader {
  // Under the lock.
  bool open_lent() const {
    const S& s = static_cast<const S&>(*this);
    return s.lent.has_room() && s.chunks.empty() && s.kept.empty() && !s.closed;
  }
  bool wants_bytes() {
    std::lock_guard lock(static_cast<S&>(*this).mutex);
    return open_lent();
  }
  // Lets `copy` fill the lent buffer's room (under the lock; it returns how
  // much it wrote), then wakes the reader: the count.
  template <class Copy>
  std::size_t hand(Copy&& copy) {
    S& s = static_cast<S&>(*this);
    return hand_into(
        s.mutex, s.lent, [this] { return open_lent(); }, copy, [&s] { s.wake_reader(); });
  }
  // Whether a waiting reader's buffer was filled to the brim: it has bytes
  // to take and will lend a fresh one.
  bool reader_filled() {
    S& s = static_cast<S&>(*this);
    std::lock_guard lock(s.mutex);
    return s.lent.held() > 0 && !s.lent.has_room() && !s.closed;
  }
};

// One read of the carrier straight into a lent room for a payload of `d`
// bytes: the target's own read_direct when it has one (it runs under the
// target's lock, with the room and `d`, and returns the count of this
// payload it placed), else CarrierReader::read_direct.
template <class Target>
std::size_t read_into(Target& target, CarrierReader& in, base::ByteSpan room, std::size_t d) {
  if constexpr (requires { target.read_direct(in, room, d); }) {
    return target.read_direct(in, room, d);
  } else {
    return in.read_direct(room.first(std::min(room.size(), d)));
  }
}

// What a hand needs before it can go on.
enum class HandNeed : std::uint8_t {
  kNothing,  // done: the bytes left, if any, are the caller's to queue
  kInput,    // the carrier to become readable
  kFill,     // a read of the carrier into the read-ahead
  kEnded,    // nothing: the carrier has ended
};

// As much of hand_payload as needs no wait, for a caller that makes no
// coroutine frame while the carrier has bytes: `d` counts down, `waited`
// carries hand_payload's one wait between direct reads.
template <bool kWholeRests, class Target>
HandNeed hand_now(CarrierReader& in, Target& target, std::size_t& d, bool& waited) {
  while (d > 0) {
    if (in.buffered() == 0) {
      if (in.reads_direct()) {
        // A room left smaller than the read-ahead's little one is not
        // worth a system call of its own: the reader takes what it has
        // and lends its buffer again.
        bool open = false;
        bool scant = false;
        const std::size_t k = target.hand([&](base::ByteSpan room, std::size_t held) {
          open = true;
          scant = room.size() < std::min(d, CarrierReader::kDirectTail) ||
                  (kWholeRests && held > 0 && d > room.size() + CarrierReader::kDirectTail && d <= held + room.size());
          return scant ? 0 : read_into(target, in, room, d);
        });
        if (!open || scant) break;
        if (in.ended()) return HandNeed::kEnded;
        if (k > 0 || in.buffered() > 0) {
          d -= k;
          waited = false;
          continue;
        }
        if (!std::exchange(waited, true)) return HandNeed::kInput;
      } else if (!target.wants_bytes()) {
        break;
      }
      return HandNeed::kFill;
    }
    const std::size_t k =
        target.hand([&](base::ByteSpan room, std::size_t) { return in.take_buffered(room.first(std::min(room.size(), d))); });
    if (k == 0) break;
    d -= k;
  }
  return HandNeed::kNothing;
}

// Hands what it can of a stream's payload of `d` bytes at the front of `in`
// to `target`'s waiting reader: `target.hand(copy)` lets `copy` fill the
// room of the lent buffer (0 when none is open), `target.wants_bytes()`
// tells whether one is open. The carrier is read for more only while a
// buffer waits, and then, over a kernel socket, straight into that buffer
// (under the stream's lock, so the reader cannot take it back meanwhile);
// the read-ahead serves what was read before. `before_wait()` runs before
// each wait for the carrier (a target that defers its reader's wake-ups
// wakes it there). With `kWholeRests`, a buffer that holds bytes already
// is left for its reader to take (as a room too small is) when the rest of
// the payload would take two reads of the carrier there but one in a
// fresh buffer: otherwise a buffer cut once inside a payload keeps being
// cut there, and every frame costs two reads. The bytes left once no
// buffer with room waits, for the caller to queue; none when the carrier
// ends first.
struct NothingBeforeWait {
  void operator()() const {}
};
template <bool kWholeRests = false, class Target, class BeforeWait = NothingBeforeWait>
io::Task<std::optional<std::size_t>> hand_payload(CarrierReader& in, Target& target, std::size_t d,
                                                  BeforeWait before_wait = {}) {
  for (bool waited = false;;) {
    switch (hand_now<kWholeRests>(in, target, d, waited)) {
      case HandNeed::kNothing:
        co_return d;
      case HandNeed::kEnded:
        co_return std::nullopt;
      case HandNeed::kInput:
        before_wait();
        co_await in.wait_input();
        break;
      case HandNeed::kFill:
        before_wait();
        if (!co_await in.fill()) co_return std::nullopt;
        break;
    }
  }
}

}  // namespace vexa::mux
