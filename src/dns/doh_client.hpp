// The nameservers "https://host[:port]/path": DNS over HTTPS (RFC 8484),
// GET form.
//
// The client builds the request (the query with ID 0, base64url without
// padding, in "?dns=") and checks the answer; the HTTP work is done by a
// DohConnection that a DohConnector makes. One connection is shared by all
// queries of the client. A time-out on a shared connection is retried (at
// most twice) on a new one; any final failure replaces the connection so
// that the next query starts afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dns/client.hpp"
#include "proto/http1/headers.hpp"

namespace vexa::dns {

struct DohResponse {
  std::uint16_t status = 0;
  Bytes body;
};

using DohHeaders = proto::http1::HeaderList;

class DohConnection {
 public:
  virtual ~DohConnection() = default;
  // An HTTP GET of `url` with these headers and no body: the status and the
  // whole body.
  virtual io::Task<DnsResult<DohResponse>> send(std::string url, DohHeaders headers) = 0;
};

using DohConnectionPtr = std::shared_ptr<DohConnection>;

class DohConnector {
 public:
  virtual ~DohConnector() = default;
  virtual io::Task<DnsResult<DohConnectionPtr>> connect() = 0;
};

using DohConnectorPtr = std::shared_ptr<DohConnector>;

// Unix time in whole seconds.
using UnixClock = std::function<std::int64_t()>;
UnixClock system_unix_clock();

// `url` without its fragment and query, then "?dns=" and the query in
// base64url without padding.
std::string doh_request_url(std::string_view url, ConstBytes query);

class DohClient final : public DnsClient {
 public:
  // `url`: "https://" and what follows up to any '#'.
  DohClient(std::string url, DohConnectorPtr connector, UnixClock clock = system_unix_clock());

  io::Task<DnsResult<Message>> exchange(const Message& query) override;
  std::string address() const override { return url_; }
  void reset_connection() override;

 private:
  io::Task<DnsResult<Message>> send_query(DohConnectionPtr connection, const Message& query);
  io::Task<DnsResult<DohConnectionPtr>> reconnect();

  std::string url_;
  DohConnectorPtr connector_;
  UnixClock clock_;
  std::mutex mutex_;
  DohConnectionPtr connection_;
};

}  // namespace vexa::dns
