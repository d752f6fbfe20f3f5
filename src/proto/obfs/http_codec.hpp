// simple-obfs in HTTP mode as a frame codec: the first bytes written go out
// as the body of a WebSocket upgrade request, and the server's response
// head is passed over before the first bytes are handed back. After that
// both directions are the bytes themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "proto/http1/parse.hpp"
#include "stream/codec.hpp"

namespace vexa::proto::obfs {

// What the request head takes from the random source, drawn by the caller
// in this order: the WebSocket key, then the two version numbers of the
// curl the User-Agent names (curl/7.<minor>.<patch>).
struct HttpObfsDraw {
  std::array<std::uint8_t, 16> key = {};
  unsigned curl_minor = 0;  // below kCurlMinors
  unsigned curl_patch = 0;  // below kCurlPatches
};
inline constexpr unsigned kCurlMinors = 54;
inline constexpr unsigned kCurlPatches = 2;

// The request head through its blank line for a first payload of
// `body_len` bytes: the Host carries the port unless it is 80, and an
// empty payload has no Content-Length.
std::string http_obfs_request_head(std::string_view host, std::uint16_t port, const HttpObfsDraw& draw,
                                   std::size_t body_len);

// The response head must end within this many bytes; a server that sends
// more without one, or ends the stream first, is taken as gone ("EOF").
inline constexpr std::size_t kHttpObfsHeadLimit = 32 * 1024;

class HttpObfsCodec {
 public:
  HttpObfsCodec(std::string host, std::uint16_t port, HttpObfsDraw draw);

  std::size_t max_payload() const { return kMaxPayload; }
  std::size_t max_frame() const { return kHttpObfsHeadLimit; }
  std::size_t header_len(std::size_t n) const;
  std::size_t trailer_len(std::size_t) const { return 0; }
  base::Result<> seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan trailer);
  base::Result<stream::Opened> open(base::ByteSpan in);

  // An empty first write still sends the request head.
  bool opening_pending() const { return !request_sent_; }
  // Until the head is in, the end of the stream is a cut.
  bool mid_frame() const { return !head_read_; }
  base::BaseError cut_error() const { return base::BaseError::eof(); }

 private:
  static constexpr std::size_t kMaxPayload = 16384;

  std::string host_;
  std::uint16_t port_;
  HttpObfsDraw draw_;
  bool request_sent_ = false;
  bool head_read_ = false;
  http1::HeadScanner scanner_{kHttpObfsHeadLimit, false};
  http1::ResponseHead head_;
  http1::HeadFacts facts_;
};

static_assert(stream::FrameCodec<HttpObfsCodec>);

}  // namespace vexa::proto::obfs
