// Answers of an HTTP/1 server read off one stream, one after the other
// (interim answers come before the final one): each head checked and
// parsed by proto::http1 within its limit, then its body taken out of the
// framing the head gives. A failure's text names the fault in the bytes,
// or the stream's own failure as its I/O error code names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/conn.hpp"
#include "proto/http1/parse.hpp"

namespace vexa::stream {

class Http1ResponseReader {
 public:
  // `head_limit`: as proto::http1::HeadScanner counts it.
  Http1ResponseReader(io::StreamConnPtr conn, std::size_t head_limit);

  io::StreamConn& conn() { return *conn_; }
  // The next head. An answer to HEAD (`to_head_request`) has no body.
  io::Task<base::Result<proto::http1::ResponseHead>> read_head(bool to_head_request);
  // Whether the head just read has body bytes still to come.
  bool body_pending() const { return !body_.done(); }
  // Body bytes into `out` (not empty), at least one; 0 once the body has
  // ended. Bytes that are payload as they come are read straight into it.
  io::Task<base::Result<std::size_t>> read_body(base::ByteSpan out);

 private:
  std::string_view pending() const;
  // One read from the stream onto the end of the buffer: false at its end.
  io::Task<base::Result<bool>> fill();

  io::StreamConnPtr conn_;
  std::size_t head_limit_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;  // [begin_, end_) read and not yet taken
  std::size_t end_ = 0;
  proto::http1::BodyDecoder body_;
};

}  // namespace vexa::stream
