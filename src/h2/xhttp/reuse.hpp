// The pool of HTTP/2 connections of one XHTTP endpoint: each new stream
// takes a lease on the pooled connection with the fewest streams that its
// limits still allow, and a new connection is dialled only when none does.
// Which limits a connection runs under is drawn for it when it is added.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "h2/xhttp/h2_conn.hpp"
#include "outbound/options/xhttp.hpp"
#include "rt/rand.hpp"

namespace vexa::h2::xhttp {

namespace options = outbound::options;

using Clock = std::function<std::chrono::steady_clock::time_point()>;
// A new connection to the endpoint, its HTTP/2 handshake done.
using H2Dial = std::function<io::Task<Result<H2Conn>>()>;

class ReuseManager;

// A stream's hold on a pooled connection; dropping it gives it back.
class Lease {
 public:
  Lease(std::uint64_t id, H2Conn conn, std::weak_ptr<ReuseManager> pool)
      : id_(id), conn_(std::move(conn)), pool_(std::move(pool)) {}
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  std::uint64_t id() const { return id_; }
  const H2Conn& conn() const { return conn_; }

 private:
  std::uint64_t id_;
  H2Conn conn_;
  std::weak_ptr<ReuseManager> pool_;
};

using LeasePtr = std::shared_ptr<Lease>;

class ReuseManager : public std::enable_shared_from_this<ReuseManager> {
 public:
  // The pool-wide limits are drawn here, and the per-connection ones once
  // to check them: "xhttp reuse-settings: xhttp reuse manager config:
  // Bounds" and the like.
  static Result<std::shared_ptr<ReuseManager>> create(const options::XhttpReuseSettingsDto& settings, H2Dial dial,
                                                      rt::RuntimeRandPtr rand, Clock clock);
  ReuseManager(const options::XhttpReuseSettingsDto& settings, std::int64_t max_connections,
               std::int64_t max_concurrency, H2Dial dial, rt::RuntimeRandPtr rand, Clock clock);

  io::Task<Result<LeasePtr>> acquire();
  // Takes the entry out at once, whatever its state; its streams go on
  // while they hold the connection.
  void remove(std::uint64_t id);
  // Connections held, retired ones not yet pruned included.
  std::size_t size() const;

 private:
  friend class Lease;
  struct Entry {
    std::optional<std::chrono::steady_clock::time_point> expiry;
    H2Conn conn;
    std::uint64_t id = 0;
    std::int64_t in_flight = 0;
    std::int64_t remaining = 0;  // streams it may still take
    std::int64_t reuse_count = 0;
    std::int64_t reuse_limit = 0;  // 0 or less: none
    bool closed = false;
  };

  bool usable(const Entry& e) const;
  static bool exhausted(const Entry& e, std::chrono::steady_clock::time_point now);
  static void retire(Entry& e);
  void prune_locked(std::chrono::steady_clock::time_point now);
  LeasePtr take_locked(Entry& e);
  void release(std::uint64_t id);

  const options::XhttpReuseSettingsDto settings_;
  const std::int64_t max_connections_;
  const std::int64_t max_concurrency_;
  const H2Dial dial_;
  const rt::RuntimeRandPtr rand_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::vector<Entry> entries_;  // oldest first
  std::int64_t dialing_ = 0;    // dials in flight, counted against max_connections_
};

}  // namespace vexa::h2::xhttp
