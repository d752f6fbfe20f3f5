// The streams of a version 2 entry kept open between requests. A request
// borrows one (an idle one, else a fresh one from the factory) as a
// SnellPooledConn; closing it after the server's answer has ended sends
// the end of the request and puts the stream back. A stream closed before
// its answer ended is closed for good: what is left of that answer would
// reach the next request. A loan closed while one of its operations still
// runs (the answer's read waiting on the end mark when the client's reset
// came first) leaves the choice to the last of them to end: the stream
// goes back only if the end mark was read and nothing was cut halfway, and
// never while one of them runs on it. The pool waits for them a while
// only: then the stream is closed, which ends them.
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
#include "outbound/snell/loan_gate.hpp"
#include "outbound/snell/snell_conn.hpp"

namespace vexa::outbound::snell {

using SnellConnPtr = std::shared_ptr<SnellConn>;

class SnellPool;

// One loan's stream and its gate, shared by the loan and by the task that
// ends the wait for its running operations.
struct SnellLease {
  SnellConnPtr entry;
  std::shared_ptr<SnellPool> pool;
  LoanGate gate;
};

class SnellPool : public std::enable_shared_from_this<SnellPool> {
 public:
  using Factory = std::function<io::Task<base::Result<SnellConnPtr>>()>;

  struct Limits {
    std::chrono::milliseconds idle_timeout{15000};  // 0: no limit
    std::size_t max_idle = 10;
    // How long a loan closed with operations running waits for them to
    // end before its stream is closed under them (0: not at all).
    std::chrono::milliseconds settle{1000};
  };

  // `spawner` runs the return of each stream, `clock` stamps idle ones and
  // times the waits for running operations (a runtime is both).
  SnellPool(std::shared_ptr<io::Spawner> spawner, std::shared_ptr<io::Timer> clock, Factory factory, Limits limits)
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
  friend class SnellPooledConn;

  static io::Task<> return_stream(std::shared_ptr<SnellPool> pool, SnellConnPtr conn);
  SnellConnPtr take_idle(io::Duration now);
  // What becomes of a closed loan's stream, for whoever holds the decision:
  // back if every operation left it whole and its answer has ended, else
  // closed.
  void settle(const SnellLease& lease);
  // The loan closed with operations running: unless the last of them has
  // decided by the end of the settle time, the stream is closed.
  void wait_out(const std::shared_ptr<SnellLease>& lease);
  static io::Task<> give_up_after(std::weak_ptr<SnellLease> loan, std::shared_ptr<io::Timer> clock,
                                  std::chrono::milliseconds settle);

  std::shared_ptr<io::Spawner> spawner_;
  std::shared_ptr<io::Timer> clock_;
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
      : lease_(std::make_shared<SnellLease>(std::move(entry), std::move(pool))) {}

  // The first read or wait of a reused stream passes over one zero chunk
  // in front of the reply.
  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override;
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<base::Result<>> write_buffer(base::Buffer buf) override;
  // A closed loan's stream may be the next request's: never waited on.
  io::Task<base::Result<>> wait_readable() override;

  // Back to the pool when the answer has ended and none of the loan's
  // operations runs, else closed, or, while some run, as the last of them
  // leaves it; once. From any thread.
  base::Result<> close() override;
  // Nothing more is wanted: the stream is closed, never pooled.
  base::Result<> abort() override;
  std::optional<io::SocketAddr> local_addr() const override { return entry().local_addr(); }
  std::optional<io::SocketAddr> remote_addr() const override { return entry().remote_addr(); }
  base::Result<> set_deadline(io::OptDuration d) override { return entry().set_deadline(d); }
  base::Result<> set_read_deadline(io::OptDuration d) override { return entry().set_read_deadline(d); }
  base::Result<> set_write_deadline(io::OptDuration d) override { return entry().set_write_deadline(d); }
  io::CloseWrite* as_close_write() override { return nullptr; }

 private:
  // An operation of the loan from its start to its end, through the gate.
  // One refused (the loan closed) leaves the stream alone; one that ends
  // without a sound result (an error other than the answer's end, or
  // unwound) marks the stream cut.
  class Running {
   public:
    explicit Running(SnellLease& lease) : lease_(lease), open_(lease.gate.enter()), whole_(!open_) {}
    ~Running() {
      if (lease_.gate.leave(whole_)) lease_.pool->settle(lease_);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    bool open() const { return open_; }
    template <class T>
    base::Result<T> ended(base::Result<T> r) {
      whole_ = r || r.error().is(base::BaseError::Kind::Eof);
      return r;
    }

   private:
    SnellLease& lease_;
    bool open_;
    bool whole_;
  };

  SnellConn& entry() const { return *lease_->entry; }

  std::shared_ptr<SnellLease> lease_;
};

}  // namespace vexa::outbound::snell
