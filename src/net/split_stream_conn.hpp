// SplitStreamConn: the stream connection over any asynchronous byte stream
// that can take non-blocking read and write steps, wait for readiness and
// shut its write direction down: kernel TCP sockets, and on the TUN side the
// flows of the user-space stack and the sockets of the system stack.
//
// A read side and a write side work at the same time, each behind its own
// fair lock and with its own deadline; close() from any thread fails every
// waiting and later operation with Closed. Bytes are never lost to a
// deadline or a close: see net/socket_wait.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "io/conn.hpp"
#include "net/deadline_cell.hpp"
#include "net/direction.hpp"
#include "net/fair_lock.hpp"
#include "net/socket_wait.hpp"

namespace vexa::net {

using base::SocketAddr;

// The stream beneath a SplitStreamConn. A read step and a write step may run
// at the same time on different threads; a stream whose state is not safe
// for that serializes its steps itself.
class SplitStream {
 public:
  virtual ~SplitStream() = default;
  // The executor of the stream's I/O objects.
  virtual asio::any_io_executor get_executor() = 0;
  // One non-blocking step: the count moved, or nullopt when it would have to
  // wait. A read of 0 bytes into a non-empty slice means the peer finished.
  virtual std::optional<Result<std::size_t>> try_read(io::ByteSpan out) = 0;
  virtual std::optional<Result<std::size_t>> try_write(io::ConstByteSpan in) = 0;
  // The same over the parts in order (none empty): a stream that cannot
  // gather takes from the first alone.
  virtual std::optional<Result<std::size_t>> try_write_gathered(std::span<const io::ConstByteSpan> parts) {
    return try_write(parts.front());
  }
  // Completes once a step in `dir` may make progress (possibly spuriously),
  // or with operation_aborted as soon as `slot` is emitted.
  virtual WaitTask wait(Direction dir, asio::cancellation_slot slot) = 0;
  // Whether a read step would not wait, if the stream can tell without one
  // (false when it cannot).
  virtual bool readable_now() { return false; }
  // Whether a read step now would find nothing, as far as the stream can
  // tell without one (false when it cannot): the read then waits for
  // readiness first instead of taking a step that would block.
  virtual bool read_would_wait() { return false; }
  // Shuts the write direction down; completes once the stream has done so.
  virtual io::Task<Result<>> shutdown_write() = 0;
};

class SplitStreamConn : public WithDeadlines<io::StreamConn>, public io::CloseWrite {
 public:
  SplitStreamConn(std::unique_ptr<SplitStream> stream, std::optional<SocketAddr> local,
                  std::optional<SocketAddr> remote);

  io::Task<Result<std::size_t>> read(io::ByteSpan out) override;
  io::Task<Result<>> read_buffer(io::Buffer& buf) override;
  io::Task<Result<std::size_t>> write(io::ConstByteSpan in) override;
  io::Task<Result<>> write_buffer(io::Buffer buf) override;
  // One step over the parts, as write() takes one over a span.
  io::Task<Result<std::size_t>> write_gathered(std::span<const io::ConstByteSpan> parts) override;
  Result<> close() override;
  std::optional<SocketAddr> local_addr() const override { return local_; }
  std::optional<SocketAddr> remote_addr() const override { return remote_; }
  io::CloseWrite* as_close_write() override { return this; }
  io::Task<Result<>> close_write() override;
  // Ready means a read would not wait: data, end of stream or an error is
  // there. Fails with Closed after close, and with Timeout once the read
  // deadline has passed and nothing is there, as the read would.
  io::Task<Result<>> wait_readable() override;

 protected:
  // Waits until `dir` is ready, under that direction's deadline: through
  // the stream's wait, or through `start`, a readiness source of the stream
  // as interruptible_wait takes it.
  io::Task<Result<>> wait_ready(Direction dir);
  template <class Start>
  io::Task<Result<>> wait_ready(Direction dir, Start start) {
    const auto at = (dir == Direction::Read ? read_deadline_ : write_deadline_).instant();
    return interruptible_wait(&close_, at, std::move(start));
  }
  // The same wait parked (see ParkedWait): `start(slot, handler)` starts
  // the readiness wait.
  template <class Start>
  void park_ready(Direction dir, const asio::any_io_executor& waiter, Start start, ParkedWait::Done done) {
    const auto at = (dir == Direction::Read ? read_deadline_ : write_deadline_).instant();
    ParkedWait::start(&close_, at, waiter, std::move(start), std::move(done));
  }
  bool is_closed() const { return close_.is_closed(); }
  SplitStream& stream() { return *stream_; }
  const SplitStream& stream() const { return *stream_; }
  // For a connection that learns its local address on first use.
  void remember_local_addr(std::optional<SocketAddr> local) const { local_ = local; }

 private:
  // One read or write step, retried across readiness waits until it moves
  // bytes, fails, is closed or passes its deadline.
  io::Task<Result<std::size_t>> guarded_read(io::ByteSpan out);
  io::Task<Result<std::size_t>> guarded_write(io::ConstByteSpan in, std::optional<Duration> at);
  auto readiness(Direction dir) {
    return [this, dir](asio::cancellation_slot slot) { return stream_->wait(dir, slot); };
  }

  std::unique_ptr<SplitStream> stream_;
  mutable std::optional<SocketAddr> local_;  // see remember_local_addr
  std::optional<SocketAddr> remote_;
  FairLock read_lock_;
  FairLock write_lock_;
  CloseFlag close_;
};

}  // namespace vexa::net
