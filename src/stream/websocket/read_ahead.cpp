/*
 * Reads from a carrier with a pooled buffer that catches more than was asked for, so that small
 * reads need fewer calls. When the carrier shows a kernel socket, one scattered read fills the
 * caller's span first and the buffer behind it; other carriers are read with their own wait. Held
 * bytes must be used up before the next pull, because a pull starts the buffer afresh. When the
 * socket runs dry the buffer goes back before the wait.
 */
#include "stream/websocket/read_ahead.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "io/kernel_read.hpp"

namespace vexa::stream::websocket {

using base::BaseError;
using base::Result;

void ReadAhead::drop() {
  if (!buf_.empty()) base::buf::release(std::move(buf_));
  buf_ = base::Bytes();
  pos_ = end_ = 0;
}

void ReadAhead::release_if_idle() {
  // During a carrier read the buffer counts as empty while it is being filled; pulling_ keeps it
  // from being released then.
  if (empty() && !pulling_) drop();
}

base::ByteSpan ReadAhead::room() {
  if (buf_.empty()) buf_ = base::buf::acquire(kSize);
  pos_ = end_ = 0;
  return base::ByteSpan(buf_).first(long_ ? kTail : buf_.size());
}

std::optional<Result<std::size_t>> ReadAhead::read_socket(io::KernelStream& socket, base::ByteSpan direct) {
  if (socket.closed()) return base::fail(BaseError::closed());
  const base::ByteSpan behind = room();
  const std::array<base::ByteSpan, 2> parts{direct, behind};
  auto got = io::read_now_scattered(socket, parts);
  if (!got || !*got) return got;
  const std::size_t n = **got;
  // A short read is taken to mean that the socket's queue is empty. With 100 bytes of direct, 4096
  // of room and 300 read, the first 100 are in place and end_ becomes 200.
  drained_ = n < direct.size() + behind.size();
  end_ = static_cast<std::uint32_t>(n > direct.size() ? n - direct.size() : 0);
  return got;
}

io::Task<Result<std::size_t>> ReadAhead::pull(base::ByteSpan direct) {
  // Left by pull_now, whose caller had bytes to return first: the error is given once, while the
  // end stays for later calls.
  if (failed_) co_return base::fail(std::exchange(failed_, std::nullopt).value());
  if (ended_) co_return std::size_t{0};
  for (;;) {
    if (drained_) {
      // Nothing is held: a quiet carrier is waited on with no buffer.
      drop();
      if (auto ready = co_await carrier_.wait_readable(); !ready) co_return base::fail(std::move(ready.error()));
      drained_ = false;
    }
    if (io::KernelStream* socket = carrier_.kernel_stream()) {
      auto got = read_socket(*socket, direct);
      // Nothing to read after all, so the loop goes back to waiting.
      if (!got) {
        drained_ = true;
        continue;
      }
      if (!*got || **got == 0) drop();
      co_return std::move(*got);
    }
    // A carrier that is no bare socket (TLS, or bytes kept from the
    // handshake) is read with a wait of its own.
    const base::ByteSpan into = direct.empty() ? room() : direct;
    pulling_ = true;
    auto n = co_await carrier_.read(into);
    pulling_ = false;
    if (!n || *n == 0) {
      drop();
      if (!n && n.error().is(BaseError::Kind::Eof)) co_return std::size_t{0};
      co_return n;
    }
    // Once the kept bytes are read the carrier shows its socket, whose
    // queue that short read says nothing of.
    drained_ = *n < into.size() && carrier_.kernel_stream() == nullptr;
    if (direct.empty()) end_ = static_cast<std::uint32_t>(*n);
    co_return n;
  }
}

std::size_t ReadAhead::pull_now(base::ByteSpan direct) {
  io::KernelStream* socket = carrier_.kernel_stream();
  if (socket == nullptr || drained_ || ended_ || failed_) return 0;
  auto got = read_socket(*socket, direct);
  if (!got) {
    drained_ = true;
    return 0;
  }
  if (!*got) {
    failed_ = std::move(got->error());
    return 0;
  }
  if (**got == 0) {
    ended_ = true;
    return 0;
  }
  // read_socket counts the bytes in the buffer too; only those in direct are new to the caller's
  // span.
  return std::min(**got, direct.size());
}

io::Task<Result<std::size_t>> ReadAhead::read_exact(base::ByteSpan out) {
  std::size_t got = 0;
  for (;;) {
    const std::size_t n = std::min(out.size() - got, held().size());
    std::memcpy(out.data() + got, held().data(), n);
    consume(n);
    got += n;
    if (got == out.size()) co_return got;
    auto r = co_await pull({});
    if (!r) co_return base::fail(std::move(r.error()));
    // A short count, possibly 0, tells the caller that the stream ended; skip reports the same
    // case as Eof.
    if (*r == 0) co_return got;
  }
}

io::Task<Result<>> ReadAhead::skip(std::uint32_t n) {
  for (;;) {
    const std::uint32_t k = std::min<std::uint32_t>(n, end_ - pos_);
    consume(k);
    n -= k;
    if (n == 0) co_return Result<>{};
    auto r = co_await pull({});
    if (!r) co_return base::fail(std::move(r.error()));
    if (*r == 0) co_return base::fail(BaseError::eof());
  }
}

io::Task<Result<std::size_t>> ReadAhead::read_some(base::ByteSpan out) {
  std::size_t n = std::min(out.size(), held().size());
  if (n > 0) {
    std::memcpy(out.data(), held().data(), n);
    consume(n);
    // The rest of the payload may have come meanwhile: straight into place.
    if (n < out.size()) n += pull_now(out.subspan(n));
    co_return n;
  }
  // Large reads save the copy; small ones go through the buffer, which can then serve the reads
  // that follow.
  const bool direct = out.size() >= kDirect;
  auto r = co_await pull(direct ? out : base::ByteSpan());
  if (!r || *r == 0) co_return r;
  if (direct) co_return std::min(*r, out.size());
  n = std::min(out.size(), held().size());
  std::memcpy(out.data(), held().data(), n);
  consume(n);
  co_return n;
}

}  // namespace vexa::stream::websocket
