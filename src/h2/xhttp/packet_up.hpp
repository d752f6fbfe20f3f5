// The upload half of XHTTP's packet-up mode: every write becomes POSTs of
// its own on the upload connection, at most the per-POST size each, with
// sequence numbers that only go up, each awaited to its drained answer
// before the next. Reads come from the download stream the dial opened.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "h2/connection.hpp"
#include "h2/request_stream.hpp"
#include "h2/xhttp/request.hpp"
#include "net/fair_lock.hpp"

namespace vexa::h2::xhttp {

// sc-max-each-post-bytes as bytes per POST: 0 is 1,000,000, a negative
// value 1, and a value past 32 bits the largest 32-bit count.
std::uint32_t per_post_size(std::int64_t max_each_post);

// What does not change between the POSTs of one connection.
struct PostTemplate {
  std::string host = {};
  std::string base_path = {};
  std::string session_id = {};
  std::vector<Field> headers = {};
  std::string x_padding_bytes = {};
  std::shared_ptr<rt::RuntimeRand> rand = {};
};

class PacketUpConn final : public io::StreamConn, public io::CloseWrite {
 public:
  // `upload` carries the POSTs and is this connection's alone (closed with
  // it) unless `lease` holds it from a pool; `download` is the GET's stream.
  PacketUpConn(std::shared_ptr<Connection> upload, PostTemplate post, std::int64_t max_each_post,
               io::StreamConnPtr download, std::shared_ptr<void> lease = nullptr);
  ~PacketUpConn() override;

  io::Task<Result<std::size_t>> read(base::ByteSpan out) override { return download_->read(out); }
  io::Task<Result<>> read_buffer(base::Buffer& buf) override { return download_->read_buffer(buf); }
  // The download's: a relay holds no buffer for an idle download.
  io::Task<Result<>> wait_readable() override { return download_->wait_readable(); }
  io::ParkedReadable* parked_readable() override { return download_->parked_readable(); }
  io::Task<Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<Result<>> write_buffer(base::Buffer buf) override;
  Result<> close() override;
  std::optional<base::SocketAddr> local_addr() const override { return upload_->local_addr(); }
  std::optional<base::SocketAddr> remote_addr() const override { return upload_->remote_addr(); }
  Result<> set_deadline(io::OptDuration) override { return {}; }
  Result<> set_read_deadline(io::OptDuration) override { return {}; }
  Result<> set_write_deadline(io::OptDuration) override { return {}; }
  // Every POST is whole when its write completes: ending the upload sends
  // nothing, and the download reads on.
  io::CloseWrite* as_close_write() override { return this; }
  io::Task<Result<>> close_write() override { co_return Result<>{}; }

 private:
  io::Task<Result<>> write_all(base::ConstByteSpan bytes);
  // One POST of `bytes`; when `whole` holds them (and nothing else), its
  // storage is queued as the body as it is, with no copy.
  io::Task<Result<>> post(base::ConstByteSpan bytes, base::Buffer* whole = nullptr);

  std::shared_ptr<Connection> upload_;
  // The POSTs' heads as far as they share them, or why none can be built.
  Result<PreparedRequest> head_;
  std::shared_ptr<rt::RuntimeRand> rand_;
  std::uint32_t chunk_;
  std::uint64_t seq_ = 0;  // under the upload lock
  net::FairLock upload_lock_;
  io::StreamConnPtr download_;
  std::shared_ptr<void> lease_;
};

}  // namespace vexa::h2::xhttp
