#include "tls/stream/tls_client_stream.hpp"

#include <utility>

#include "io/with_timeout.hpp"

namespace vexa::tls::stream {

using base::BaseError;

TlsClientStream::TlsClientStream(RecordIo io, std::optional<base::SocketAddr> local,
                                 std::optional<base::SocketAddr> remote)
    : local_(local), remote_(remote), io_(std::move(io)) {
  const handshake::ConnectionData& data = io_.connection().data();
  group_ = data.kx_group;
  if (data.alpn_protocol) alpn_.emplace(data.alpn_protocol->begin(), data.alpn_protocol->end());
}

template <class T>
io::Task<Result<T>> TlsClientStream::with_io_deadline(const net::DeadlineCell& deadline, io::Task<Result<T>> step) {
  if (closed()) co_return base::fail(BaseError::closed());
  const std::optional<io::Duration> left = deadline.remaining();
  if (left && *left == io::Duration::zero()) co_return base::fail(BaseError::timeout());
  std::optional<Result<T>> done;
  if (!left) {
    done = co_await std::move(step);
  } else {
    done = co_await io::with_timeout(std::move(step), *left);
  }
  // A close wins over what the step brought.
  if (closed()) co_return base::fail(BaseError::closed());
  if (!done) co_return base::fail(BaseError::timeout());
  co_return std::move(*done);
}

io::Task<Result<std::size_t>> TlsClientStream::read_into(base::ByteSpan out) {
  // A free lock is taken without a coroutine of its own: one frame less
  // per record on a busy connection.
  auto held = read_lock_.try_lock();
  if (!held) held.emplace(co_await read_lock_.lock());
  if (closed()) co_return base::fail(BaseError::closed());
  // What can be handed out without waiting is, whatever the deadline says.
  if (!io_.read_ready()) {
    if (!read_deadline_.remaining()) {
      // No race can drop this read's outcome, so records are opened
      // straight into `out`: no copy on the way out.
      auto filled = co_await io_.fill_into(out);
      if (closed()) co_return base::fail(BaseError::closed());
      if (!filled || *filled > 0) co_return filled;
    } else {
      auto fill = io_.fill();
      auto filled = co_await with_io_deadline(read_deadline_, std::move(fill));
      if (!filled) co_return base::fail(std::move(filled.error()));
    }
  }
  co_return io_.take_plaintext(out);
}

io::Task<Result<>> TlsClientStream::wait_readable() {
  if (closed()) co_return base::fail(BaseError::closed());
  auto held = co_await read_lock_.lock();
  if (closed()) co_return base::fail(BaseError::closed());
  if (io_.read_ready()) co_return Result<>{};
  auto fill = io_.fill();
  auto filled = co_await with_io_deadline(read_deadline_, std::move(fill));
  co_return filled;
}

io::Task<Result<std::size_t>> TlsClientStream::read(base::ByteSpan out) {
  if (closed()) co_return base::fail(BaseError::closed());
  if (out.empty()) co_return 0;
  auto n = co_await read_into(out);
  if (n && *n == 0) co_return base::fail(BaseError::eof());
  co_return n;
}

io::Task<Result<>> TlsClientStream::read_buffer(base::Buffer& buf) {
  if (closed()) co_return base::fail(BaseError::closed());
  const base::ByteSpan room = buf.free_bytes();
  if (room.empty()) co_return Result<>{};
  auto n = co_await read_into(room);
  if (!n) co_return base::fail(std::move(n.error()));
  if (*n == 0) co_return base::fail(BaseError::eof());
  buf.extend(*n);
  co_return Result<>{};
}

io::Task<Result<std::size_t>> TlsClientStream::write_records(base::ConstByteSpan in, bool whole, std::size_t done) {
  // Never 0 a call: a write waits until it takes something, and one that
  // took something already only waits for its records to go.
  while (done < in.size() && (whole || done == 0)) {
    auto taken = co_await io_.write(in.subspan(done));
    if (!taken) co_return taken;
    done += *taken;
  }
  // What a short write left queued goes out before the write completes.
  if (io_.connection().wants_write()) {
    auto flushed = co_await io_.flush();
    if (!flushed) co_return base::fail(std::move(flushed.error()));
  }
  co_return done;
}

io::Task<Result<std::size_t>> TlsClientStream::deadline_write(base::ConstByteSpan in, bool whole) {
  if (closed()) co_return base::fail(BaseError::closed());
  auto held = write_lock_.try_lock();
  if (!held) held.emplace(co_await write_lock_.lock());
  const std::optional<io::Duration> left = write_deadline_.remaining();
  std::size_t done = 0;
  // What the socket takes now goes out at once, sparing every record the
  // coroutines of the waiting road. It never waits, so a deadline not yet
  // passed cannot be overrun by it.
  if (!left || *left > io::Duration::zero()) {
    if (auto now = io_.write_now(in)) {
      if (!*now) co_return base::fail(std::move(now->error()));
      done = **now;
      if (closed()) co_return base::fail(BaseError::closed());
      if (!io_.connection().wants_write() && (done == in.size() || (!whole && done > 0))) co_return done;
    }
  }
  // Without a deadline the write needs no race of its own: a close ends
  // it through the inner connection.
  if (!left) {
    auto finished = co_await write_records(in, whole, done);
    if (closed()) co_return base::fail(BaseError::closed());
    co_return finished;
  }
  // One await per statement: a task made inside a co_await expression is
  // a temporary this compiler does not keep safely.
  auto task = write_records(in, whole, done);
  auto finished = co_await with_io_deadline(write_deadline_, std::move(task));
  co_return finished;
}

io::Task<Result<std::size_t>> TlsClientStream::write(base::ConstByteSpan in) { return deadline_write(in, false); }

io::Task<Result<>> TlsClientStream::write_buffer(base::Buffer buf) {
  // The buffer goes back to the pool with this frame, whatever the outcome.
  auto done = co_await deadline_write(buf.data(), true);
  if (!done) co_return base::fail(std::move(done.error()));
  co_return Result<>{};
}

Result<> TlsClientStream::close() {
  closed_.store(true);
  // Whatever an operation waits for is the inner connection or a writer
  // working on it, so closing the inner connection ends every wait; a race
  // of its own per operation would cost every record a trip through the
  // scheduler.
  (void)io_.inner().close();
  return {};
}

Result<> TlsClientStream::abort() {
  (void)close();
  return io_.inner().abort();
}

io::Task<Result<>> TlsClientStream::close_write() {
  if (closed()) co_return base::fail(BaseError::closed());
  auto held = co_await write_lock_.lock();
  auto shut = co_await io_.close_write();
  co_return shut;
}

}  // namespace vexa::tls::stream
