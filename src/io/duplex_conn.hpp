// DuplexConn: one end of an in-memory stream. DuplexConn::pair() makes two
// connected ends; bytes written to one are read from the other, in both
// directions. Components use it to hand out a StreamConn whose far end they
// serve themselves (the DNS outbound, the HTTP inbound).
//
// Each direction is a queue under its own mutex, so the two ends may be
// used from different strands. End of stream reads as a count of 0 from
// read() and as Eof from read_buffer().
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "io/conn.hpp"

namespace vexa::io {

// A write that finds this many bytes or more queued for the peer waits until
// the peer has read the queue below it (or either end closed), so that a
// peer which stops reading cannot make the queue grow without limit.
inline constexpr std::size_t kDuplexHighWaterMark = std::size_t{1} << 20;

class DuplexConn final : public StreamConn, public CloseWrite {
 public:
  struct Half;

  static std::pair<std::unique_ptr<DuplexConn>, std::unique_ptr<DuplexConn>> pair();

  DuplexConn(std::shared_ptr<Half> read_half, std::shared_ptr<Half> write_half);
  // Dropping an end closes it: its peer reads the rest and then the end of
  // the stream, and a peer write waiting for room fails instead of waiting
  // for a reader that is gone.
  ~DuplexConn() override;
  DuplexConn(const DuplexConn&) = delete;
  DuplexConn& operator=(const DuplexConn&) = delete;

  // Queued bytes first; then 0 at the end of the stream, or the error
  // "DuplexConn closed" once this end has been closed.
  Task<Result<std::size_t>> read(ByteSpan out) override;
  Task<Result<>> read_buffer(Buffer& buf) override;
  // Ready once bytes are queued or this direction has ended, so that a relay
  // over an idle pair holds no buffer.
  Task<Result<>> wait_readable() override;
  // Takes the whole slice, or fails with Closed once the peer closed or
  // this end shut its writing down.
  Task<Result<std::size_t>> write(ConstByteSpan in) override;
  // As write; a buffer at least half full is queued as it is, not copied,
  // and goes back to its pool once the peer has read it.
  Task<Result<>> write_buffer(Buffer buf) override;
  // Ends writing (the peer reads the rest, then the end of the stream) and
  // reading (the peer's writes fail). Wakes both ends' waiting operations.
  Result<> close() override;
  std::optional<SocketAddr> local_addr() const override { return std::nullopt; }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  // In-memory ends have no deadlines; the calls succeed and change nothing.
  Result<> set_deadline(OptDuration) override { return {}; }
  Result<> set_read_deadline(OptDuration) override { return {}; }
  Result<> set_write_deadline(OptDuration) override { return {}; }
  CloseWrite* as_close_write() override { return this; }
  Task<Result<>> close_write() override;

 private:
  // Up to out.size() queued bytes, nullopt at the end of the stream; none
  // while the queue is empty and open.
  std::optional<Result<std::optional<std::size_t>>> try_take(ByteSpan out);

  std::shared_ptr<Half> read_half_;
  std::shared_ptr<Half> write_half_;
};

}  // namespace vexa::io
