// The one-operation download interface that vehicles and the geodata
// updater use; the implementations live with the runtime bindings.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::fetch {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpGetRequest {
  std::uint64_t size_limit = 0;  // body bytes kept at most; 0 = no limit
  std::string_view url;
  HeaderPairs headers;  // sent in this order; a name may repeat
  std::chrono::nanoseconds timeout{};
};

struct HttpGetResponse {
  HeaderPairs headers;  // lower-case names, one pair per value
  std::vector<std::uint8_t> body;
  std::uint16_t status = 0;
  // The body went on past `size_limit`, so `body` holds only its start.
  bool cut = false;
};

class HttpGetClient {
 public:
  virtual ~HttpGetClient() = default;
  // Blocks until the exchange has ended: call it where blocking is allowed.
  // Any status is a response; the error texts begin "http get: " or
  // "http body read: ".
  virtual std::expected<HttpGetResponse, std::string> get(const HttpGetRequest& request) = 0;
};

using HttpGetClientPtr = std::shared_ptr<HttpGetClient>;

}  // namespace vexa::fetch
