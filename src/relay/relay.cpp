#include "relay/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "io/runtime.hpp"
#include "relay/copy.hpp"

namespace vexa::relay {
namespace detail {

using base::BaseError;
using base::Buffer;

Result<> eof_is_success(Result<> r) {
  if (!r && r.error().is(BaseError::Kind::Eof)) return {};
  return r;
}

io::Task<std::optional<Result<>>> copy_chunk(io::StreamConn& src, io::StreamConn& dst) {
  Buffer buf = Buffer::with_size(kChunkSize);
  if (auto r = co_await src.read_buffer(buf); !r) {
    co_await io::throw_if_aborted();
    co_return eof_is_success(std::move(r));
  }
  // A read that brought nothing is simply repeated; the buffer goes back
  // first so that a source that stays quiet holds none.
  if (buf.empty()) co_return std::nullopt;
  if (auto w = co_await dst.write_buffer(std::move(buf)); !w) {
    co_await io::throw_if_aborted();
    co_return w;
  }
  co_return std::nullopt;
}

}  // namespace detail

namespace {

using base::Result;

// Copies until the source ends or a read or write fails: with splice(2) once
// both connections show a kernel socket, else in chunks whose buffer is
// taken only when the source is readable and goes back with each write.
io::Task<Result<>> copy_direction(io::StreamConn& src, io::StreamConn& dst, const std::atomic<bool>& pair_closed) {
  for (;;) {
    // Asked again at every chunk: a wrapper that first serves bytes of its
    // own (a replay of sniffed bytes) hands out its socket once they are gone.
    io::KernelStream* in = src.kernel_stream();
    io::KernelStream* out = dst.kernel_stream();
    if (in && out) co_return co_await detail::copy_spliced(src, dst, *in, *out, pair_closed);
    if (auto r = co_await src.wait_readable(); !r) {
      co_await io::throw_if_aborted();
      co_return detail::eof_is_success(std::move(r));
    }
    if (src.kernel_stream() && dst.kernel_stream()) continue;  // spliceable since
    if (auto end = co_await detail::copy_chunk(src, dst)) co_return std::move(*end);
  }
}

// Copies one direction, then passes its end on to the destination. The
// result is the copy's; errors of the finishing step are dropped.
io::Task<Result<>> run_direction(io::StreamConn& src, io::StreamConn& dst, bool half_close,
                                 std::atomic<bool>& pair_closed) {
  Result<> copied = co_await copy_direction(src, dst, pair_closed);
  if (half_close && copied) {
    if (io::CloseWrite* cw = dst.as_close_write()) (void)co_await cw->close_write();
  } else {
    pair_closed.store(true, std::memory_order_relaxed);
    (void)dst.close();
  }
  co_return copied;
}

}  // namespace

io::Task<RelayResults> relay_streams(io::StreamConn& a, io::StreamConn& b) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Fixed once: a connection that offers a half-close at the start gets its
  // peer's orderly end as a half-close for the whole relay.
  const bool half_close_b = b.as_close_write() != nullptr;
  const bool half_close_a = a.as_close_write() != nullptr;
  std::atomic<bool> pair_closed{false};
  auto [a_to_b, b_to_a] = co_await (run_direction(a, b, half_close_b, pair_closed) &&
                                    run_direction(b, a, half_close_a, pair_closed));
  co_return RelayResults{std::move(a_to_b), std::move(b_to_a)};
}

}  // namespace vexa::relay
