// Inbox: the data a TCP sub-connection has received and not read yet.
//
// Frames wait in a bounded queue, in order, as whole pooled buffers. A
// reader that finds nothing queued offers its own buffer instead, and the
// session reader copies the next payload from its read-ahead straight into
// it: the bytes then pass through user space once, as they do from a plain
// socket, instead of into a buffer of their own first. An offer is only
// filled while nothing is queued or on its way into the queue, so bytes
// never overtake each other; a read abandoned after its buffer was filled
// keeps those bytes for the next read.
//
// Bytes handed do not wake the reader by themselves: the session reader
// wakes it once it moves on (to another sub-connection, or to wait), so
// that several frames' payloads collect in one buffer and the reader runs
// once for them, there and then rather than by way of the scheduler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/buffer.hpp"
#include "io/queue.hpp"
#include "mux/lent_buffer.hpp"

namespace vexa::mux::muxcool {

// One frame's data for a sub-connection: the bytes, and for UDP the
// datagram's address.
struct Item {
  base::Bytes data;
  base::Bytes addr;
};
using DataQueue = io::Queue<Item>;

class Inbox {
 public:
  Inbox(const io::asio::any_io_executor& ex, std::size_t capacity) : queue_(ex, capacity) {}
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // The session reader's side.

  // Whether a reader waits with room left in its buffer and nothing queued
  // ahead of it.
  bool wants_bytes() const;
  // Lets `copy` write into the room left in the waiting reader's buffer
  // (under the lock; it returns how much it wrote): the count, 0 when
  // wants_bytes() is false. The reader is owed a wake-up for them.
  template <class Copy>
  std::size_t hand(Copy&& copy) {
    return hand_into(
        mutex_, lent_, [this] { return open_offer(); }, copy, [this] { owes_wake_ = true; });
  }
  // Wakes the reader when bytes were handed since it was last woken: with
  // `here`, where the caller runs if the reader's strand runs there
  // (Waker::wake_here), for a caller at a point where the reader may run.
  // Whether it was owed.
  bool wake_owed(bool here);
  // Queues `item`, waiting for room: false once closed.
  io::Task<bool> send(Item item);
  // Ends the data: readers get what was delivered before, then the end.
  void close();

  // The sub-connection's side: one reader at a time.

  // Up to out.size() bytes, 0 at the end. For a stream: it never fails.
  io::Task<base::Result<std::size_t>> read(base::ByteSpan out);
  // The next item whole, none at the end. For datagrams, which never offer
  // a buffer.
  io::Task<std::optional<Item>> recv() { return queue_.recv(); }

 private:
  bool open_offer() const { return lent_.has_room() && queued_ == taken_; }
  // Under the lock: with nothing queued nor on its way and no close, lends
  // `out` (whether it did); else, or when bytes were handed to the last
  // offer, withdraws the offer: what was filled into it.
  bool lend_or_withdraw(base::ByteSpan out, std::size_t& handed);
  std::size_t take_pending(base::ByteSpan out);
  std::optional<Item> take_item();
  // Withdraws the offer: what was filled into it, which the reader owns.
  std::size_t withdraw();
  // A read that leaves with its buffer filled keeps those bytes.
  void keep_withdrawn(base::ConstByteSpan out);

  DataQueue queue_;
  mutable std::mutex mutex_;
  // The waiting reader's buffer.
  LentBuffer lent_;
  // Items sent into the queue and taken from it: an offer is filled only
  // while they match.
  std::uint64_t queued_ = 0;
  std::uint64_t taken_ = 0;
  // Closed: a read finds the end (what is queued first) instead of lending.
  bool closed_ = false;
  // Session reader only: bytes were handed since the last wake_owed.
  bool owes_wake_ = false;
  // Reader-only: the item being read out.
  base::Bytes pending_;
  std::size_t pending_used_ = 0;
};

}  // namespace vexa::mux::muxcool
