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

#include "h2/connection.hpp"
#include "io/runtime.hpp"
#include "net/fair_lock.hpp"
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

struct Limits {
  std::int64_t max_connections = 0;  // 0 or less: no limit
  std::int64_t min_streams = 0;
  std::int64_t max_streams = 0;  // 0 or less: no cap per connection
};

// The request path for a service name.
std::string request_path(std::string_view service_name);

// One pooled HTTP/2 connection.
class Entry {
 public:
  Entry(std::shared_ptr<Connection> conn, const DialSettings& settings);
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  bool dead() const;
  std::uint64_t open_streams() const;
  // Ends the connection and its keepalive; streams on it fail.
  void shut_down();

  io::Task<Result<io::StreamConnPtr>> open_stream(std::shared_ptr<Entry> self);

 private:
  friend class Pool;
  std::shared_ptr<Connection> conn_;
  std::string host_, path_, user_agent_;
  net::FairLock request_lock_;
  mutable std::mutex mutex_;
  std::uint64_t open_streams_ = 0;  // under the mutex: 32-bit targets have no 64-bit atomics
  std::shared_ptr<std::atomic<bool>> dead_ = std::make_shared<std::atomic<bool>>(false);
  io::TaskHandle ping_task_;
};

class Pool {
 public:
  // All three limits 0 means one connection for everything.
  Pool(DialSettings settings, Limits limits);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A gun stream on a pooled connection or a new one.
  io::Task<Result<io::StreamConnPtr>> dial();
  // The pooled connection a new stream should take, or none when a new
  // connection is wanted.
  std::shared_ptr<Entry> pick();
  std::size_t size() const;

 private:
  io::Task<Result<std::shared_ptr<Entry>>> connect();
  void remove(const std::shared_ptr<Entry>& entry);

  const DialSettings settings_;
  Limits limits_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  net::FairLock dial_lock_;
};

}  // namespace vexa::h2::gun
