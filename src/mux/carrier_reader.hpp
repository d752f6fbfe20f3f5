// CarrierReader: a session reader's view of its carrier. One read of the
// carrier takes as much as has arrived, up to a 64 KiB pooled buffer, and
// the frame heads and bodies in it are handed out from there: a frame no
// longer costs a system call for its head and another for its body.
//
// An idle session holds no buffer: once a read comes back short (the
// carrier is drained), the buffer goes back to the pool and the next
// refill first waits for the carrier to become readable.
//
// Over a kernel socket a payload can also be read straight into the buffer
// it is bound for (a waiting reader's), with only the bytes behind it, the
// next frame heads, landing in the read-ahead: the payload then passes
// through user space once, as bytes from a plain socket do. A payload
// spliced onward (splice_into) takes what else has arrived along into a
// pipe of the reader's: the heads behind it are then read from that pipe,
// and their payloads moved from pipe to pipe, one splice of the carrier
// serving several frames.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "base/buffer.hpp"
#include "io/conn.hpp"
#include "relay/pipe_pool.hpp"

namespace vexa::mux {

class CarrierReader {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;
  // The read-ahead room behind a direct read.
  static constexpr std::size_t kDirectTail = 1024;

  explicit CarrierReader(io::StreamConn& carrier) : carrier_(carrier) {}
  CarrierReader(const CarrierReader&) = delete;
  CarrierReader& operator=(const CarrierReader&) = delete;
  ~CarrierReader();

  // Fills all of `out`; false when the carrier fails or ends first.
  io::Task<bool> read_exact(base::ByteSpan out);
  // The same for a frame's payload, read straight into `out` where the
  // carrier allows (see read_direct), the next heads behind it into the
  // read-ahead.
  io::Task<bool> read_payload(base::ByteSpan out);
  // Reads and drops `n` bytes; false when the carrier fails or ends first.
  io::Task<bool> skip(std::size_t n);
  // Bytes read from the carrier and not handed out yet.
  std::size_t buffered() const { return end_ - pos_; }
  // Hands out up to out.size() of the buffered bytes, without reading the
  // carrier: the count.
  std::size_t take_buffered(base::ByteSpan out);
  // Fills all of `out` from the buffered bytes and those spliced ahead when
  // they hold that many (else takes nothing): a frame head that arrived with
  // the bytes before it costs no suspension.
  bool take_now(base::ByteSpan out);
  // With nothing buffered, reads the carrier once; false when it fails or
  // ends.
  io::Task<bool> fill();

  // Whether read_direct can place bytes: the carrier is a kernel socket.
  bool reads_direct() { return carrier_.kernel_stream() != nullptr; }
  // With nothing buffered, one read of the carrier without waiting: into
  // `direct` first, what follows into a little room of the read-ahead
  // (enough for the next frame heads; a larger room would have the
  // payloads behind them copied once more). The count placed in `direct`;
  // 0 when the read would wait, or cannot be made, or the carrier ended or
  // failed, which then fails every later read. Bytes spliced ahead are
  // taken into `direct` first, from their pipe, without a read of the
  // carrier.
  std::size_t read_direct(base::ByteSpan direct);
  // As read_direct, guessing that a frame head of `head_len` bytes follows
  // `direct` and that its payload belongs in `next`: the head goes into the
  // read-ahead, the bytes behind it into `next`, and only what follows
  // those into the read-ahead's little room. Should the read take bytes
  // into `next`, the guess waits to be settled (guess_pending) before any
  // other call: until then only the head is buffered. A `next` too large
  // for the read-ahead to take back reads as read_direct, and so does any
  // read while bytes spliced ahead are left: those come first, and no
  // guess is made on them.
  std::size_t read_direct_guessing(base::ByteSpan direct, std::size_t head_len, base::ByteSpan next);
  bool guess_pending() const { return guess_.head_len > 0; }
  // The bytes a pending guess placed in `next`.
  std::size_t guessed() const { return guess_.got; }
  // Settles a pending guess: with the head taken (take_now), the first
  // `claimed` bytes in `next` stay where they are, read; every other byte
  // placed there is copied back into the read-ahead, in order, ahead of
  // what followed it. Without the head taken, `claimed` must be 0.
  void settle_guess(std::size_t claimed);
  // Copies the first out.size() buffered bytes without taking them: false
  // when fewer are buffered.
  bool peek(base::ByteSpan out) const;
  // Waits, holding no buffer, until the carrier is readable (or has ended
  // or failed, which the next read reports).
  io::Task<> wait_input();
  // Whether the carrier has ended or failed, as a read found.
  bool ended() const { return ended_; }

  // The next refill reads at most `n` bytes: a frame head behind a payload
  // spliced onward, whose own payload is to be spliced too.
  void next_refill_at_most(std::size_t n) { refill_limit_ = n; }
  // With nothing buffered, up to `len` bytes moved into the pipe `pipe_fd`
  // without waiting: the count. They come from the bytes already spliced
  // ahead, else from one splice(2) of the carrier, which takes what has
  // arrived (up to kAheadFill) into a pipe of the reader's own, so that the
  // frame heads behind this payload are read from there and the payloads
  // behind them moved on without another call on the carrier. 0 when the
  // carrier has nothing now (it learns of it), when `pipe_fd` is full, or
  // when the carrier ended or failed, which then fails every later read.
  std::size_t splice_into(int pipe_fd, std::size_t len);
  // What one splice of the carrier takes ahead at most: a pipe fills by its
  // slots too (each piece of a segment takes one, a frame head as well), and
  // a splice into the empty pipe that stops short must still mean the
  // carrier had no more.
  static constexpr std::size_t kAheadFill = 160 * 1024;
  // Bytes spliced ahead and not handed out yet.
  std::size_t ahead() const { return ahead_ ? ahead_->held : 0; }

 private:
  io::Task<bool> read_exact(base::ByteSpan out, bool payload);
  io::Task<bool> refill();
  // read_direct, and once more after a wait should it find nothing.
  io::Task<std::size_t> read_direct_soon(base::ByteSpan direct);
  // After a short read, the buffer goes and the carrier is waited for.
  io::Task<> settle();
  // One read of the carrier into `into`: the count, 0 when it failed or
  // ended.
  io::Task<std::size_t> read_some(base::ByteSpan into);
  // Up to out.size() of the bytes spliced ahead, into `out`: the count.
  std::size_t take_ahead(base::ByteSpan out);
  // The count a step out of the pipe ahead took (0 when its destination
  // was full); one that failed ends the carrier's stream.
  std::size_t took_ahead(const std::optional<base::Result<std::size_t>>& got);
  void drop_buffer();
  // Before a direct read: whether one can be made (a kernel carrier, not
  // ended, nothing buffered), with the read-ahead's buffer at hand unless
  // bytes spliced ahead are to be taken first.
  bool direct_ready(base::ByteSpan direct);
  // One non-blocking read of the carrier into `parts`: the count, 0 when it
  // would wait or found the end or a failure (latched).
  std::size_t read_scattered(std::span<const base::ByteSpan> parts);

  io::StreamConn& carrier_;
  base::Bytes buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool drained_ = true;
  bool ended_ = false;
  // A direct read placed bytes since the last refill.
  bool direct_lately_ = false;
  std::size_t refill_limit_ = 0;
  // A guessed read not settled yet: where the bytes behind the head went,
  // how many, and how many landed in the read-ahead's room behind them.
  struct Guess {
    std::size_t head_len = 0;
    base::ByteSpan next;
    std::size_t got = 0;
    std::size_t tail = 0;
  } guess_;
  // The carrier's bytes behind the buffered ones, spliced off it and not
  // yet handed out; leased only while it holds some.
  std::optional<relay::PipeLease> ahead_;
};

}  // namespace vexa::mux
