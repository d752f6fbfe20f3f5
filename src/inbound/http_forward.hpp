// The HTTP/1.1 client that carries one plain proxy request over a given
// stream (one end of the in-memory pipe the tunnel serves) and hands back
// the response head with a readable body.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/buffer.hpp"
#include "inbound/http_head.hpp"
#include "io/conn.hpp"
#include "io/waker.hpp"

namespace vexa::inbound {

// The client's own stream, read up to `length` bytes while the request is
// forwarded; `consumed` counts what was read.
struct StreamBody {
  io::StreamRead* stream = nullptr;
  std::uint64_t length = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> consumed;
  // Woken once all `length` bytes have been read: the client's stream is
  // then free for its owner to watch. May be none.
  io::WakerPtr whole;
};

using RequestBody = std::variant<std::monostate, base::Bytes, StreamBody>;

// An interim (1xx) answer of the upstream, passed on before the final one
// arrives: a client that sent `Expect: 100-continue` waits for it before it
// sends its body.
using InterimWriter = std::function<io::Task<Result<>>(std::uint16_t status, HeaderList headers)>;

struct ForwardRequest {
  std::string method;
  // Absolute. An origin is sent the origin form (path and query), with a
  // Host header from this URL when `headers` has none.
  std::string url;
  HeaderList headers;
  std::uint8_t major = 1;
  std::uint8_t minor = 1;
  RequestBody body;
  InterimWriter interim;  // none: interim answers are dropped
};

// The response body; a read of 0 bytes is its end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual io::Task<Result<std::size_t>> read(base::ByteSpan out) = 0;
};

struct ForwardResponse {
  std::optional<std::uint64_t> content_length;
  // None for an answer that carries no body whatever its head says (to
  // HEAD, and 1xx, 204, 304).
  std::unique_ptr<BodyReader> body;
  HeaderList headers;
  std::uint16_t status = 0;
  bool close = false;
  std::uint8_t major = 1;
  std::uint8_t minor = 1;
};

class HttpForwarder {
 public:
  virtual ~HttpForwarder() = default;
  virtual io::Task<Result<ForwardResponse>> forward(ForwardRequest request, io::StreamConnPtr conn) = 0;
};

// The HTTP/1.1 client of the daemon (no limit on the response body: the
// body is streamed, never held).
std::shared_ptr<HttpForwarder> make_http_forwarder();

}  // namespace vexa::inbound
