// CachedConn: puts bytes that were read ahead (by the sniffers) back in
// front of a stream. Reads are served from those bytes first and from the
// stream afterwards; everything else goes to the stream.
#pragma once

#include <mutex>

#include "io/conn.hpp"

namespace vexa::io {

class CachedConn final : public TransparentStreamConn<StreamConnPtr> {
 public:
  CachedConn(StreamConnPtr inner, base::Bytes cached)
      : TransparentStreamConn(std::move(inner)), cache_(std::move(cached)) {}

  // Whether a read starts on the cache or on the stream is decided once,
  // when it starts; the cache only shrinks and is never refilled.
  Task<Result<std::size_t>> read(ByteSpan out) override;
  Task<Result<>> read_buffer(Buffer& buf) override;
  // Ready at once while bytes are cached, else the stream's own wait.
  Task<Result<>> wait_readable() override;

  // The stream beneath once every cached byte has been read (this wrapper
  // then adds nothing but an object and a call per operation, which a
  // connection relayed for hours would carry), else `conn` itself.
  static StreamConnPtr unwrap(std::unique_ptr<CachedConn> conn);

 protected:
  // Not while bytes are cached: a splice from the socket would skip them.
  // Once the cache is empty this wrapper reads exactly what the socket
  // holds (the cache is never refilled), so handing out the socket is safe
  // from then on; a caller must still not mix it with reads in flight here.
  bool raw_now() const override { return !has_cached(); }

 private:
  // Copies up to dst.size() cached bytes into dst and consumes them; nullopt
  // when nothing is cached (the read goes to the stream).
  std::optional<std::size_t> take_cached(ByteSpan dst);
  bool has_cached() const;

  mutable std::mutex mutex_;
  base::Bytes cache_;
  std::size_t consumed_ = 0;  // cache_[0, consumed_) has been handed out
};

// The stream with `read_ahead` in front of it; the stream itself when
// nothing was read ahead, so that it keeps every fast path of its own.
StreamConnPtr with_read_ahead(StreamConnPtr inner, base::Bytes read_ahead);

}  // namespace vexa::io
