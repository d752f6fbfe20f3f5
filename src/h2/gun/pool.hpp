// The gun carrier's pool: the HTTP/2 connections of one outbound to its
// server, shared by every stream dialled through it. Three limits decide
// whether a new stream joins a pooled connection or opens a new one; with
// a ping interval, each connection's keepalive retires a peer that stops
// answering.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "h2/carrier_pool.hpp"
#include "h2/connection.hpp"
#include "io/runtime.hpp"
#include "rt/dialer.hpp"
#include "tls/connector.hpp"

namespace vexa::h2::gun {

inline constexpr std::chrono::seconds kPongTimeout{15};
inline constexpr std::uint32_t kWindow = 8 * 1024 * 1024;

struct DialSettings {
  rt::DialerPtr dialer;
  std::string server;              // host:port
  tls::TlsStreamConnectorPtr tls;  // none: HTTP/2 in the clear
  std::string server_name;         // with TLS
  bool skip_cert_verify = false;
  bool skip_alpn_check = false;      // REALITY
  std::string host;                  // the authority of every request
  std::string service_name;          // "GunService" when empty
  std::string user_agent;            // "grpc-go/1.36.0" when empty
  std::int64_t ping_interval = 0;    // seconds; 0 or less: no keepalive
  std::shared_ptr<io::Timer> clock;  // the keepalive's sleeps
};

using Limits = CarrierLimits;

// The request path for a service name.
std::string request_path(std::string_view service_name);

using Entry = Carrier;

class Pool {
 public:
  // All three limits 0 means one connection for everything.
  Pool(DialSettings settings, Limits limits);

  // A gun stream on a pooled connection or a new one.
  io::Task<Result<io::StreamConnPtr>> dial();
  // The pooled connection a new stream should take, or none when a new
  // connection is wanted.
  std::shared_ptr<Entry> pick() { return carriers_.pick(); }
  std::size_t size() const { return carriers_.size(); }

 private:
  const std::vector<Field> head_;
  CarrierPool carriers_;
};

}  // namespace vexa::h2::gun
