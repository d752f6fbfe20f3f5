// http_simple and http_post: the first write goes out as an HTTP request
// carrying the start of its bytes in the path, and the server's answer
// head is skipped before its first bytes are read.
#pragma once

#include <atomic>
#include <mutex>

#include "outbound/ssr/obfs.hpp"
#include "outbound/ssr/obfs_conn.hpp"
#include "proto/ssr/obfs_http.hpp"

namespace vexa::outbound::ssr {

class HttpObfs final : public Obfs {
 public:
  HttpObfs(proto::ssr::ObfsBase base, bool post) : base_(std::move(base)), post_(post) {}
  std::string_view type_name() const override { return "HttpObfs"; }
  std::string_view name() const override { return post_ ? "http_post" : "http_simple"; }
  io::StreamConnPtr stream_conn(io::StreamConnPtr conn, rt::RuntimeRandPtr rng, ClockPtr clock) && override;

 private:
  proto::ssr::ObfsBase base_;
  bool post_;
};

class HttpObfsConn final : public ObfsConn {
 public:
  HttpObfsConn(io::StreamConnPtr inner, proto::ssr::ObfsBase base, bool post, rt::RuntimeRandPtr rng)
      : ObfsConn(std::move(inner)), base_(std::move(base)), post_(post), rng_(std::move(rng)) {}

  // The server's head is read on across reads until its blank line; a
  // stream that ends first, or a head over 32 KiB, is "EOF".
  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override;
  // The first write (an empty one too) sends the request; later ones pass
  // through.
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<base::Result<>> wait_readable() override;

 private:
  io::Task<base::Result<std::size_t>> skip_head(base::ByteSpan out);

  proto::ssr::ObfsBase base_;
  bool post_;
  rt::RuntimeRandPtr rng_;
  std::atomic<bool> header_sent_{false};
  std::atomic<bool> header_received_{false};
  // Only the reader touches it, and only until the head is passed.
  proto::ssr::ResponseHeadSkipper skipper_;
  std::mutex mutex_;
  // Bytes behind the head that the first read had no room for.
  HeldBytes leftover_;
};

}  // namespace vexa::outbound::ssr
