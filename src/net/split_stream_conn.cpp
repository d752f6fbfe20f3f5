#include "net/split_stream_conn.hpp"

#include <array>
#include <utility>

namespace vexa::net {

SplitStreamConn::SplitStreamConn(std::unique_ptr<SplitStream> stream, std::optional<SocketAddr> local,
                                 std::optional<SocketAddr> remote)
    : stream_(std::move(stream)), local_(local), remote_(remote) {}

io::Task<Result<std::size_t>> SplitStreamConn::guarded_read(io::ByteSpan out) {
  const auto at = read_deadline_.instant();
  // A read that would find nothing (a handshake's, right after its own
  // answer went out) waits first. Not past the deadline: bytes already
  // there are still returned then.
  bool wait_first = (!at || DeadlineCell::remaining_until(at) != Duration::zero()) && stream_->read_would_wait();
  Result<std::size_t> n = co_await guarded_io<std::size_t>(
      &close_, at,
      [this, out, &wait_first]() -> std::optional<Result<std::size_t>> {
        if (std::exchange(wait_first, false)) return std::nullopt;
        return stream_->try_read(out);
      },
      readiness(Direction::Read));
  if (n && *n == 0) co_return base::fail(BaseError::eof());
  co_return n;
}

io::Task<Result<std::size_t>> SplitStreamConn::guarded_write(io::ConstByteSpan in, std::optional<Duration> at) {
  return guarded_io<std::size_t>(
      &close_, at, [this, in] { return stream_->try_write(in); }, readiness(Direction::Write));
}

io::Task<Result<std::size_t>> SplitStreamConn::read(io::ByteSpan out) {
  if (close_.is_closed()) co_return base::fail(BaseError::closed());
  if (out.empty()) co_return 0;
  auto held = co_await read_lock_.lock();
  co_return co_await guarded_read(out);
}

io::Task<Result<>> SplitStreamConn::read_buffer(io::Buffer& buf) {
  if (close_.is_closed()) co_return base::fail(BaseError::closed());
  if (buf.free_len() == 0) co_return Result<>{};
  auto held = co_await read_lock_.lock();
  Result<std::size_t> n = co_await guarded_read(buf.free_bytes());
  if (!n) co_return base::fail(n.error());
  buf.extend(*n);
  co_return Result<>{};
}

io::Task<Result<std::size_t>> SplitStreamConn::write(io::ConstByteSpan in) {
  if (close_.is_closed()) co_return base::fail(BaseError::closed());
  auto held = co_await write_lock_.lock();
  co_return co_await guarded_write(in, write_deadline_.instant());
}

// `buf` lives in this coroutine's frame, so it goes back to the pool on every
// path, also when the coroutine is destroyed before it finishes.
io::Task<Result<>> SplitStreamConn::write_buffer(io::Buffer buf) {
  if (close_.is_closed()) co_return base::fail(BaseError::closed());
  auto held = co_await write_lock_.lock();
  // One deadline bounds the whole sequence of sends.
  const auto at = write_deadline_.instant();
  io::ConstByteSpan rest = std::as_const(buf).data();
  while (!rest.empty()) {
    Result<std::size_t> n = co_await guarded_write(rest, at);
    if (!n) co_return base::fail(n.error());
    if (*n == 0) co_return base::fail(BaseError::io(base::IoError::from_kind(base::IoErrorKind::WriteZero)));
    rest = rest.subspan(*n);
  }
  co_return Result<>{};
}

io::Task<Result<std::size_t>> SplitStreamConn::write_gathered(std::span<const io::ConstByteSpan> parts) {
  if (close_.is_closed()) co_return base::fail(BaseError::closed());
  // The stream's steps take no empty part, and at most this many.
  constexpr std::size_t kStepParts = 64;
  std::array<io::ConstByteSpan, kStepParts> step{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < parts.size() && count < kStepParts; ++i) {
    if (!parts[i].empty()) step[count++] = parts[i];
  }
  if (count == 0) co_return std::size_t{0};
  const std::span<const io::ConstByteSpan> offered(step.data(), count);
  auto held = co_await write_lock_.lock();
  co_return co_await guarded_io<std::size_t>(
      &close_, write_deadline_.instant(), [this, offered] { return stream_->try_write_gathered(offered); },
      readiness(Direction::Write));
}

Result<> SplitStreamConn::close() {
  close_.close();
  return {};
}

io::Task<Result<>> SplitStreamConn::close_write() {
  if (close_.is_closed()) co_return base::fail(BaseError::closed());
  // Behind the write lock, so the shutdown follows any write in progress.
  auto held = co_await write_lock_.lock();
  co_return co_await stream_->shutdown_write();
}

// Plain functions handing back the wait's task: one coroutine frame less
// for every waiting connection.
io::Task<Result<>> SplitStreamConn::wait_readable() {
  // While bytes keep coming, asking the stream spares the reactor round trip.
  if (!close_.is_closed() && stream_->readable_now()) return settled(Result<>{});
  return wait_ready(Direction::Read);
}

io::Task<Result<>> SplitStreamConn::wait_ready(Direction dir) { return wait_ready(dir, readiness(dir)); }

}  // namespace vexa::net
