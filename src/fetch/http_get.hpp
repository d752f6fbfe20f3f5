// The one-operation download interface that vehicles and the geodata
// updater use; DirectHttpGetClient (fetch/direct_http_get.hpp) dials.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/conn.hpp"
#include "proto/http1/headers.hpp"

namespace vexa::fetch {

using proto::http1::HeaderList;

// Where a body goes as it arrives, in place of the response's `body`, so
// that a large one is never held whole. The bytes are valid only for the
// call: a sink keeps what it needs. An error ends the exchange with it.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual io::Task<std::expected<void, std::string>> write(std::span<const std::uint8_t> bytes) = 0;
};

struct HttpGetRequest {
  std::uint64_t size_limit = 0;  // body bytes kept at most; 0 = no limit
  std::string_view url;
  HeaderList headers;  // sent in this order; a name may repeat
  std::chrono::nanoseconds timeout{};
  BodySink* sink = nullptr;  // none: the body is kept in the response
};

struct HttpGetResponse {
  HeaderList headers;              // lower-case names, one pair per value
  std::vector<std::uint8_t> body;  // empty when the request had a sink
  std::uint16_t status = 0;
  // The body went on past `size_limit`, so only its start was kept (or
  // written to the sink).
  bool cut = false;
};

using HttpGetOutcome = std::expected<HttpGetResponse, std::string>;

class HttpGetClient {
 public:
  virtual ~HttpGetClient() = default;
  // Blocks until the exchange has ended: call it where blocking is allowed.
  // Any status is a response; the error texts begin "http get: " or
  // "http body read: ".
  virtual HttpGetOutcome get(const HttpGetRequest& request) = 0;
  // The same exchange as a task on the caller's executor, which it never
  // blocks: aborting the task ends the exchange and closes its connection.
  virtual io::Task<HttpGetOutcome> fetch(const HttpGetRequest& request) = 0;
};

using HttpGetClientPtr = std::shared_ptr<HttpGetClient>;

}  // namespace vexa::fetch
