#include "io/prefixed_conn.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <optional>

#include "io/kernel_read.hpp"

namespace vexa::io {

using base::BaseError;

PrefixedConn::PrefixedConn(StreamConnPtr inner, base::Bytes prefix, std::size_t small_read)
    : TransparentStreamConn(std::move(inner)), pending_(std::move(prefix)), small_read_(small_read) {
  note_kept();
}

void PrefixedConn::release_if_drained() {
  if (!drained()) return;
  base::Bytes().swap(pending_);
  offset_ = 0;
  note_kept();
}

void PrefixedConn::consume(std::size_t n) {
  offset_ += std::min(n, pending_.size() - offset_);
  release_if_drained();
}

StreamConnPtr PrefixedConn::unwrap(std::unique_ptr<PrefixedConn> conn) {
  if (!conn->drained()) return conn;
  return std::move(conn->inner_);
}

std::pair<StreamConnPtr, base::Bytes> PrefixedConn::take_apart(std::unique_ptr<PrefixedConn> conn) {
  base::Bytes rest(conn->pending_.begin() + static_cast<std::ptrdiff_t>(conn->offset_), conn->pending_.end());
  return {std::move(conn->inner_), std::move(rest)};
}

std::size_t PrefixedConn::serve(ByteSpan out) {
  const std::size_t n = std::min(out.size(), pending_.size() - offset_);
  std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(offset_), n, out.begin());
  offset_ += n;
  release_if_drained();
  return n;
}

namespace {

// One non-blocking read of the socket by `call`; nullopt when it would
// wait. A step past the connection's own reads (see read_step); an end is
// Eof.
template <typename Call>
std::optional<Result<std::size_t>> recv_step(KernelStream& k, Call call) {
  if (k.closed()) return base::fail(BaseError::closed());
  auto got = read_step(k, call);
  if (got && *got && **got == 0) return base::fail(BaseError::eof());
  return got;
}

// What the socket holds, into `into`.
std::optional<Result<std::size_t>> recv_ready(KernelStream& k, ByteSpan into) {
  return recv_step(k, [&] { return ::recv(k.native_handle(), into.data(), into.size(), MSG_DONTWAIT); });
}

// The same into `out`, then up to `keep` bytes more into `rest` (sized to
// what went there); how many went into `out`.
std::optional<Result<std::size_t>> recv_ready_keeping(KernelStream& k, ByteSpan out, base::Bytes& rest,
                                                      std::size_t keep) {
  std::array<std::uint8_t, PrefixedConn::kMaxKeep> scratch;
  std::array<iovec, 2> iov{iovec{out.data(), out.size()}, iovec{scratch.data(), std::min(keep, scratch.size())}};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  auto got = recv_step(k, [&] { return ::recvmsg(k.native_handle(), &msg, MSG_DONTWAIT); });
  if (got && *got && **got > out.size()) {
    rest.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(**got - out.size()));
    return out.size();
  }
  return got;
}

// The same, up to `most` bytes, into `into` (sized to what came).
std::optional<Result<std::size_t>> take_queued(KernelStream& k, base::Bytes& into, std::size_t most) {
  // On the thread's stack: a connection keeps only what came.
  std::array<std::uint8_t, PrefixedConn::kRefillChunk> scratch;
  auto got = recv_ready(k, ByteSpan(scratch).first(std::min(most, scratch.size())));
  if (got && *got) into.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(**got));
  return got;
}

}  // namespace

Task<Result<std::size_t>> PrefixedConn::refill(std::size_t most) {
  base::Bytes().swap(pending_);
  offset_ = 0;
  note_kept();
  most = std::min(most, kRefillChunk);
  for (;;) {
    if (KernelStream* k = inner_->kernel_stream()) {
      if (auto got = take_queued(*k, pending_, most)) {
        note_kept();
        co_return std::move(*got);
      }
    }
    if (auto ready = co_await inner_->wait_readable(); !ready) co_return base::fail(std::move(ready.error()));
    if (inner_->kernel_stream()) continue;
    // A stream that is no bare socket is read through a pooled chunk, which
    // goes back at once.
    Buffer chunk = Buffer::with_size(most);
    const ByteSpan into = chunk.free_bytes().first(most);
    auto n = co_await inner_->read(into);
    if (n && *n > 0) pending_.assign(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(*n));
    note_kept();
    co_return n;
  }
}

Task<Result<>> PrefixedConn::read_more(std::size_t most) {
  if (drained()) {
    pending_.clear();
    offset_ = 0;
  }
  const std::size_t had = pending_.size();
  pending_.resize(had + most);
  auto n = co_await inner_->read(ByteSpan(pending_).subspan(had));
  pending_.resize(had + (n ? *n : 0));
  note_kept();
  if (!n) co_return base::fail(std::move(n.error()));
  if (*n == 0) co_return base::fail(BaseError::eof());
  co_return Result<>{};
}

Task<Result<>> PrefixedConn::fill(std::size_t n, std::size_t chunk) {
  while (unread().size() < n)
    if (auto r = co_await read_more(std::max(chunk, n - unread().size())); !r) co_return r;
  co_return Result<>{};
}

Task<Result<std::uint8_t>> PrefixedConn::peek() {
  if (drained()) {
    auto n = co_await refill(small_read_ ? small_read_ : kRefillChunk);
    if (!n) co_return base::fail(std::move(n.error()));
    if (*n == 0) co_return base::fail(BaseError::eof());
  }
  co_return pending_[offset_];
}

Task<Result<std::size_t>> PrefixedConn::read(ByteSpan out) {
  if (drained() && !out.empty() && out.size() < small_read_) {
    auto n = co_await refill(small_read_);
    if (!n || *n == 0) co_return n;
  }
  if (!drained()) co_return serve(out);
  co_return co_await inner_->read(out);
}

Task<Result<std::size_t>> PrefixedConn::read_through(ByteSpan out) {
  if (drained()) co_return co_await read(out);
  const std::size_t n = serve(out);
  if (n == out.size() || !drained()) co_return n;
  // What the socket fails with or its end is left for the next read: these
  // bytes are the caller's already.
  if (KernelStream* k = inner_->kernel_stream())
    if (auto more = recv_ready(*k, out.subspan(n)); more && *more) co_return n + **more;
  co_return n;
}

bool PrefixedConn::reads_ahead(ByteSpan out, std::size_t keep) {
  // A read that keeps from a bare socket brings the next head along in the
  // same call: a read-ahead would only copy its bytes once more.
  if (keep > 0 && inner_->kernel_stream()) return false;
  return drained() && out.size() < small_read_;
}

std::optional<Result<std::size_t>> PrefixedConn::read_through_keeping_now(ByteSpan out, std::size_t keep) {
  if (reads_ahead(out, keep)) return std::nullopt;
  std::size_t n = 0;
  if (!drained()) {
    n = serve(out);
    if (n == out.size() || !drained()) return n;
  }
  KernelStream* k = inner_->kernel_stream();
  auto got = k ? recv_ready_keeping(*k, out.subspan(n), pending_, keep) : std::nullopt;
  if (!got) {
    if (n > 0) return n;
    return std::nullopt;
  }
  note_kept();
  // What the socket fails with or its end is left for the next read when
  // bytes came before it.
  if (!*got) {
    if (n > 0) return n;
    return std::move(*got);
  }
  return n + **got;
}

Task<Result<std::size_t>> PrefixedConn::read_through_keeping(ByteSpan out, std::size_t keep) {
  // A small read that keeps nothing is the read-ahead's: it brings more
  // than one head along.
  if (reads_ahead(out, keep)) co_return co_await read(out);
  for (;;) {
    if (auto got = read_through_keeping_now(out, keep)) co_return std::move(*got);
    if (!inner_->kernel_stream()) co_return co_await inner_->read(out);
    if (auto ready = co_await inner_->wait_readable(); !ready) co_return base::fail(std::move(ready.error()));
  }
}

Task<Result<>> PrefixedConn::read_buffer(Buffer& buf) {
  if (!drained()) {
    buf.extend(serve(buf.free_bytes()));
    co_return Result<>{};
  }
  co_return co_await inner_->read_buffer(buf);
}

Task<Result<>> PrefixedConn::wait_readable() {
  if (!drained()) co_return Result<>{};
  co_return co_await inner_->wait_readable();
}

}  // namespace vexa::io
