// The streams of a version 2 entry kept open between requests. A request
// borrows one (an idle one, else a fresh one from the factory) as a
// SnellPooledConn; closing it after the server's answer has ended sends
// the end of the request and puts the stream back. A stream closed before
// its answer ended is closed for good: what is left of that answer would
// reach the next request. So is one closed while an operation of the loan
// still runs on it (a wait or a write the closing side did not wait for):
// that operation would go on on the next request's stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "outbound/snell/snell_conn.hpp"

namespace vexa::outbound::snell {

using SnellConnPtr = std::shared_ptr<SnellConn>;

class SnellPool : public std::enable_shared_from_this<SnellPool> {
 public:
  using Factory = std::function<io::Task<base::Result<SnellConnPtr>>()>;

  struct Limits {
    std::chrono::milliseconds idle_timeout{15000};  // 0: no limit
    std::size_t max_idle = 10;
  };

  // `spawner` runs the return of each stream, `clock` stamps idle ones (a
  // runtime is both).
  SnellPool(std::shared_ptr<io::Spawner> spawner, std::shared_ptr<const io::Timer> clock, Factory factory,
            Limits limits)
      : spawner_(std::move(spawner)), clock_(std::move(clock)), factory_(std::move(factory)), limits_(limits) {}
  ~SnellPool();
  SnellPool(const SnellPool&) = delete;
  SnellPool& operator=(const SnellPool&) = delete;

  // The stream returned longest ago and idle no longer than the timeout
  // (those older are closed on the way), else a fresh one; the factory's
  // error when it fails.
  io::Task<base::Result<SnellConnPtr>> get();

  // Ends the request on `conn` and queues it, on a task of its own (begun
  // on the calling worker); a failed end or a full queue closes it instead.
  void give_back(SnellConnPtr conn);

  std::size_t idle_count() const;

 private:
  static io::Task<> return_stream(std::shared_ptr<SnellPool> pool, SnellConnPtr conn);
  SnellConnPtr take_idle(io::Duration now);

  std::shared_ptr<io::Spawner> spawner_;
  std::shared_ptr<const io::Timer> clock_;
  Factory factory_;
  Limits limits_;
  mutable std::mutex mutex_;
  // Oldest first. A vector, not a deque: a handful at most, and an empty
  // one costs an entry that never reuses a stream no storage.
  std::vector<std::pair<io::Duration, SnellConnPtr>> idle_;
};

// One request's loan of a pooled stream.
class SnellPooledConn final : public io::StreamConn {
 public:
  SnellPooledConn(SnellConnPtr entry, std::shared_ptr<SnellPool> pool)
      : entry_(std::move(entry)), pool_(std::move(pool)) {}

  // The first read of a reused stream passes over one zero chunk in front
  // of the reply.
  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override;
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<base::Result<>> write_buffer(base::Buffer buf) override;
  // A closed loan's stream may be the next request's: never waited on.
  io::Task<base::Result<>> wait_readable() override;

  // Back to the pool when the answer has ended and none of the loan's
  // operations runs, else closed; once. From any thread.
  base::Result<> close() override;
  // Nothing more is wanted: the stream is closed, never pooled.
  base::Result<> abort() override;
  std::optional<io::SocketAddr> local_addr() const override { return entry_->local_addr(); }
  std::optional<io::SocketAddr> remote_addr() const override { return entry_->remote_addr(); }
  base::Result<> set_deadline(io::OptDuration d) override { return entry_->set_deadline(d); }
  base::Result<> set_read_deadline(io::OptDuration d) override { return entry_->set_read_deadline(d); }
  base::Result<> set_write_deadline(io::OptDuration d) override { return entry_->set_write_deadline(d); }
  io::CloseWrite* as_close_write() override { return nullptr; }

 private:
  // An operation of the loan from its start to its end. Counted before it
  // looks at closed_, as close sets closed_ before it looks at the count
  // (both sequentially consistent): an operation that close does not see
  // sees the loan closed, and leaves the stream alone.
  class Running {
   public:
    explicit Running(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
    ~Running() { count_.fetch_sub(1); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    std::atomic<int>& count_;
  };

  bool closed() const { return closed_.load(); }

  SnellConnPtr entry_;
  std::shared_ptr<SnellPool> pool_;
  std::atomic<bool> closed_{false};
  std::atomic<int> running_{0};
};

}  // namespace vexa::outbound::snell
