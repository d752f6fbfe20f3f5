// ReadAhead: a WebSocket stream's carrier read ahead of the frames cut
// from it. One read of the carrier takes what has arrived, up to a pooled
// 64 KiB buffer, and the heads and payloads of the frames in it are served
// from there: a server that sends its data in frames of a few KiB no
// longer costs a system call for every head and another for every payload.
// A payload long enough to be worth no copy is read straight into the
// caller's buffer, with only a little room behind it for the head that
// follows; while frames come that long, a head is read with that little
// room too, so their payloads keep going straight to their place.
//
// The buffer is held only while bytes are in it or a read of the carrier
// runs: before the carrier is waited on it goes back to the pool, so a
// stream whose peer is quiet holds none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/conn.hpp"

namespace vexa::stream::websocket {

class ReadAhead {
 public:
  static constexpr std::size_t kSize = base::buf::kMaxClassSize;
  // The room behind a payload read into place, and all a head's read takes
  // while frames come long: the next head and a little of its payload.
  static constexpr std::size_t kTail = 1024;
  // A payload read this long, with nothing held, goes straight into place.
  static constexpr std::size_t kDirect = 16 * 1024;

  explicit ReadAhead(io::StreamConn& carrier) : carrier_(carrier) {}
  ~ReadAhead() { drop(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The bytes read and not yet handed out, and their use by a parser.
  base::ConstByteSpan held() const { return base::ConstByteSpan(buf_).subspan(pos_, end_ - pos_); }
  void consume(std::size_t n) { pos_ += static_cast<std::uint32_t>(n); }
  bool empty() const { return pos_ == end_; }

  // All of `out`, from the held bytes and as many reads of the carrier as it
  // takes: the count, short of out.size() only where the carrier ended.
  io::Task<base::Result<std::size_t>> read_exact(base::ByteSpan out);
  // Drops the next `n` bytes; Eof where the carrier ends first.
  io::Task<base::Result<>> skip(std::uint32_t n);
  // The next bytes of a payload into `out` (not empty), as many as are held
  // or arrive in one read: held bytes first, and behind them what the
  // carrier holds now, read without a wait. 0 at the carrier's end.
  io::Task<base::Result<std::size_t>> read_some(base::ByteSpan out);

  // How long the payloads are that come now: long ones have their heads
  // read with little room behind them.
  void expect_long(bool yes) { long_ = yes; }
  // Nothing held and no read running: the buffer goes back to the pool.
  void release_if_idle();

 private:
  // With nothing held, one read of the carrier, waiting for it when it is
  // quiet: into `direct` first, then into the read-ahead. The count read
  // in all; 0 at the carrier's end.
  io::Task<base::Result<std::size_t>> pull(base::ByteSpan direct);
  // The same without a wait, over a kernel socket only: the count that
  // went into `direct`. An end or failure it meets is kept for the next
  // read, which reports it.
  std::size_t pull_now(base::ByteSpan direct);
  // One non-blocking read of the kernel socket into `direct` and the
  // read-ahead's room; nullopt when it would wait.
  std::optional<base::Result<std::size_t>> read_socket(io::KernelStream& socket, base::ByteSpan direct);
  // The room a read of the carrier fills behind `direct`.
  base::ByteSpan room();
  void drop();

  io::StreamConn& carrier_;
  base::Bytes buf_;
  std::uint32_t pos_ = 0;
  std::uint32_t end_ = 0;
  // The last read of the carrier came back short: the next one waits for
  // the carrier first, holding no buffer.
  bool drained_ = true;
  bool long_ = false;
  // A read of the carrier runs, into the buffer.
  bool pulling_ = false;
  // What a read without a wait met, for the next read: the end, or a failure.
  bool ended_ = false;
  std::optional<base::BaseError> failed_;
};

}  // namespace vexa::stream::websocket
