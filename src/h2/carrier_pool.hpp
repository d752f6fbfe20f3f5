// The HTTP/2 connections ("carriers") of one outbound to its server,
// shared by every stream opened through it (gun, TrustTunnel). Three limits
// decide whether a new stream joins a pooled carrier or a new one is
// dialled; each stream is one request whose head the caller gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "h2/connection.hpp"
#include "h2/request_stream.hpp"
#include "io/runtime.hpp"
#include "net/fair_lock.hpp"

namespace vexa::h2 {

struct CarrierLimits {
  std::int64_t max_connections = 0;  // 0 or less: no limit
  std::int64_t min_streams = 0;
  std::int64_t max_streams = 0;  // 0 or less: no cap per carrier
};

// The carrier a new stream takes: its index in `open_streams` (the open
// stream counts of the live carriers, in the order they joined), or none
// when a new carrier is wanted. The least loaded one is looked at, the
// first among equals; one without streams is always taken.
std::optional<std::size_t> choose_carrier(std::span<const std::uint64_t> open_streams, const CarrierLimits& limits);

// One pooled HTTP/2 connection.
class Carrier {
 public:
  explicit Carrier(std::shared_ptr<Connection> conn);
  ~Carrier();
  Carrier(const Carrier&) = delete;
  Carrier& operator=(const Carrier&) = delete;

  bool dead() const;
  std::uint64_t open_streams() const;
  // Ends the connection and the task kept beside it; streams on it fail.
  void shut_down();

  const std::shared_ptr<Connection>& connection() const { return conn_; }
  // Set by a task that finds the peer gone (a keepalive).
  const std::shared_ptr<std::atomic<bool>>& dead_flag() const { return dead_; }
  // A task that lives as long as the carrier.
  void keep(io::TaskHandle task) { kept_task_ = std::move(task); }

  // One request stream with `head`, its body left open; counted until the
  // connection object goes. "{prefix} send_request: ..." when the
  // connection takes no more streams.
  io::Task<Result<io::StreamConnPtr>> open_stream(std::shared_ptr<Carrier> self, std::vector<Field> head,
                                                  const StreamPolicy& policy);

 private:
  std::shared_ptr<Connection> conn_;
  net::FairLock request_lock_;
  mutable std::mutex mutex_;
  std::uint64_t open_streams_ = 0;  // under the mutex: 32-bit targets have no 64-bit atomics
  std::shared_ptr<std::atomic<bool>> dead_ = std::make_shared<std::atomic<bool>>(false);
  io::TaskHandle kept_task_;
};

// Opens one new carrier: the protocol's TCP, TLS and HTTP/2 steps, with
// its own failure texts.
class CarrierDialer {
 public:
  virtual ~CarrierDialer() = default;
  virtual io::Task<Result<std::shared_ptr<Carrier>>> dial() = 0;
};

class CarrierPool {
 public:
  // All three limits 0 means one carrier for everything.
  CarrierPool(std::unique_ptr<CarrierDialer> dialer, CarrierLimits limits);
  ~CarrierPool();
  CarrierPool(const CarrierPool&) = delete;
  CarrierPool& operator=(const CarrierPool&) = delete;

  // A stream on a pooled carrier or a new one; two attempts. A carrier
  // whose request fails leaves the pool and the next attempt chooses again;
  // a failed dial ends it at once. New carriers are dialled one at a time,
  // so that concurrent opens never take the pool past max_connections.
  io::Task<Result<io::StreamConnPtr>> open_stream(std::vector<Field> head, const StreamPolicy& policy);
  // The pooled carrier a new stream should take (dead ones pruned first),
  // or none when a new carrier is wanted.
  std::shared_ptr<Carrier> pick();
  std::size_t size() const;

 private:
  void remove(const std::shared_ptr<Carrier>& carrier);

  std::unique_ptr<CarrierDialer> dialer_;
  CarrierLimits limits_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Carrier>> carriers_;
  net::FairLock dial_lock_;
};

}  // namespace vexa::h2
