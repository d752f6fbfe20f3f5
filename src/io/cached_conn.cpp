/*
 * Replays bytes read ahead before passing reads on to the wrapped stream. A read is served wholly
 * from the cache or wholly from the stream, never from both. The mutex guards the cache position
 * and is released before any wait on the stream.
 */
#include "io/cached_conn.hpp"

#include <algorithm>

namespace vexa::io {

std::optional<std::size_t> CachedConn::take_cached(ByteSpan dst) {
  std::lock_guard lock(mutex_);
  if (consumed_ == cache_.size()) return std::nullopt;
  // With 10 bytes left, a 4-byte dst takes 4 and a 16-byte one gets a short read of 10.
  const auto n = std::min(cache_.size() - consumed_, dst.size());
  std::copy_n(cache_.begin() + static_cast<std::ptrdiff_t>(consumed_), n, dst.begin());
  consumed_ += n;
  if (consumed_ == cache_.size()) {
    cache_ = {};  // give the memory back as soon as it is replayed
    // Reset together with the cache, since emptiness is judged by consumed_ equalling the cache
    // size.
    consumed_ = 0;
  }
  return n;
}

bool CachedConn::has_cached() const {
  std::lock_guard lock(mutex_);
  return consumed_ < cache_.size();
}

StreamConnPtr CachedConn::unwrap(std::unique_ptr<CachedConn> conn) {
  if (conn->has_cached()) return conn;
  return std::move(conn->inner_);
}

Task<Result<std::size_t>> CachedConn::read(ByteSpan out) {
  if (auto n = take_cached(out)) co_return *n;
  co_return co_await inner_->read(out);
}

Task<Result<>> CachedConn::read_buffer(Buffer& buf) {
  if (auto n = take_cached(buf.free_bytes())) {
    buf.extend(*n);
    co_return Result<>{};
  }
  co_return co_await inner_->read_buffer(buf);
}

Task<Result<>> CachedConn::wait_readable() {
  if (has_cached()) co_return Result<>{};
  co_return co_await inner_->wait_readable();
}

StreamConnPtr with_read_ahead(StreamConnPtr inner, base::Bytes read_ahead) {
  if (read_ahead.empty()) return inner;
  return std::make_unique<CachedConn>(std::move(inner), std::move(read_ahead));
}

}  // namespace vexa::io
