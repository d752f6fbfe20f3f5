/*
 * Holds a connected stream and its handshake settings until the first write, which runs the
 * handshake with its leading bytes inside the request. dial_lock_ lets one writer at a time do
 * this; mutex_ guards the handover of pending_ to that writer or to close. The made stream is
 * published through established_, and readers sleep on ready_ until that or closed_ is set.
 */
#include "stream/websocket/early_data_conn.hpp"

#include <algorithm>

#include "base/base64.hpp"

namespace vexa::stream::websocket {

using base::BaseError;
using base::Result;

// The addresses are taken here because raw later moves away into the handshake.
EarlyDataConn::EarlyDataConn(io::StreamConnPtr raw, HandshakeSettings settings, std::size_t limit)
    : local_(raw->local_addr()), remote_(raw->remote_addr()), limit_(limit) {
  pending_.emplace(Pending{std::move(raw), std::move(settings)});
}

io::Task<Result<std::size_t>> EarlyDataConn::write(base::ConstByteSpan in) {
  if (closed_.load(std::memory_order_acquire)) co_return base::fail(BaseError::closed());
  if (io::StreamConn* e = established()) co_return co_await e->write(in);
  co_return co_await first_write(in);
}

io::Task<Result<std::size_t>> EarlyDataConn::first_write(base::ConstByteSpan in) {
  std::optional<Pending> pending;
  {
    auto held = co_await dial_lock_.lock();
    // A writer that waited for the lock finds the stream made by the one before it and sends its
    // bytes there.
    if (io::StreamConn* e = established()) co_return co_await e->write(in);
    {
      std::lock_guard lock(mutex_);
      if (closed_.load(std::memory_order_acquire)) co_return base::fail(BaseError::closed());
      // Taken under the mutex, so either this write or close gets the raw stream, not both.
      pending = std::exchange(pending_, std::nullopt);
    }
    if (!pending) co_return base::fail(BaseError::message("pending dial present when conn unset and not closed"));
    const base::ConstByteSpan early = in.first(std::min(in.size(), limit_));
    auto made = co_await client_handshake(std::move(pending->raw), std::move(pending->settings),
                                          base::base64url_unpadded(early));
    if (!made) {
      // The raw stream is used up, so a failed handshake closes the connection for good; the wake
      // lets a waiting reader see it.
      closed_.store(true, std::memory_order_release);
      ready_->wake();
      co_return base::fail(std::move(made.error()));
    }
    {
      std::lock_guard lock(mutex_);
      made_ = std::move(*made);
      // The release store comes after made_ is set: a thread that loads the pointer sees a
      // finished stream without taking the mutex.
      established_.store(made_.get(), std::memory_order_release);
    }
    // A close that came while the handshake ran found nothing to close.
    if (closed_.load(std::memory_order_acquire)) (void)made_->close();
  }
  ready_->wake();
  const std::size_t early = std::min(in.size(), limit_);
  if (early == in.size()) co_return early;
  // With a limit of 2048, a write of 3000 bytes sends 2048 in the request and offers 952 here; the
  // count returned covers both.
  auto n = co_await established()->write(in.subspan(early));
  if (!n) co_return base::fail(std::move(n.error()));
  co_return early + *n;
}

io::Task<Result<>> EarlyDataConn::write_buffer(base::Buffer buf) {
  auto n = co_await write(buf.data());
  if (!n) co_return base::fail(std::move(n.error()));
  co_return Result<>{};
}

io::Task<Result<io::StreamConn*>> EarlyDataConn::wait_established() {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) co_return base::fail(BaseError::closed());
    if (io::StreamConn* e = established()) co_return e;
    // A wake-up between the checks and the wait leaves a permit.
    co_await ready_->wait();
  }
}

io::Task<Result<std::size_t>> EarlyDataConn::read(base::ByteSpan out) {
  auto e = co_await wait_established();
  if (!e) co_return base::fail(std::move(e.error()));
  co_return co_await (*e)->read(out);
}

io::Task<Result<>> EarlyDataConn::read_buffer(base::Buffer& buf) {
  auto e = co_await wait_established();
  if (!e) co_return base::fail(std::move(e.error()));
  co_return co_await (*e)->read_buffer(buf);
}

Result<> EarlyDataConn::close() {
  // Set before the stream is looked for, as a first write still in its handshake checks the flag
  // when that ends.
  closed_.store(true, std::memory_order_release);
  ready_->wake();
  if (io::StreamConn* e = established()) return e->close();
  io::StreamConnPtr raw;
  {
    std::lock_guard lock(mutex_);
    if (pending_) raw = std::move(pending_->raw);
    pending_.reset();
  }
  if (raw) return raw->close();
  return {};
}

Result<> EarlyDataConn::set_deadline(io::OptDuration d) {
  if (io::StreamConn* e = established()) return e->set_deadline(d);
  return {};
}

Result<> EarlyDataConn::set_read_deadline(io::OptDuration d) {
  if (io::StreamConn* e = established()) return e->set_read_deadline(d);
  return {};
}

Result<> EarlyDataConn::set_write_deadline(io::OptDuration d) {
  if (io::StreamConn* e = established()) return e->set_write_deadline(d);
  return {};
}

io::CloseWrite* EarlyDataConn::as_close_write() {
  if (io::StreamConn* e = established()) return e->as_close_write();
  return nullptr;
}

}  // namespace vexa::stream::websocket
