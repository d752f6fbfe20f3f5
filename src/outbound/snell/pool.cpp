#include "outbound/snell/pool.hpp"

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "mux/stream_base.hpp"

namespace vexa::outbound::snell {

SnellPool::~SnellPool() {
  for (auto& [at, conn] : idle_) (void)conn->close();
}

std::size_t SnellPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

SnellConnPtr SnellPool::take_idle(io::Duration now) {
  std::vector<SnellConnPtr> stale;
  SnellConnPtr found;
  {
    std::lock_guard lock(mutex_);
    while (!found && !idle_.empty()) {
      auto [at, conn] = std::move(idle_.front());
      idle_.erase(idle_.begin());
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now > at ? now - at : io::Duration{});
      if (limits_.idle_timeout.count() == 0 || idle <= limits_.idle_timeout) found = std::move(conn);
      else stale.push_back(std::move(conn));
    }
  }
  for (auto& conn : stale) (void)conn->close();
  return found;
}

io::Task<base::Result<SnellConnPtr>> SnellPool::get() {
  if (auto idle = take_idle(clock_->now())) {
    // Its socket still wakes the worker of the request that had it last:
    // every wake-up of this request would cross to that thread.
    idle->serve_from(co_await boost::asio::this_coro::executor);
    co_return idle;
  }
  co_return co_await factory_();
}

// On the closing worker, where the stream's wake-ups are: the end of the
// request mostly goes out before close returns, and no other worker is
// woken for it.
void SnellPool::give_back(SnellConnPtr conn) {
  spawner_->spawn_detached_here(return_stream(shared_from_this(), std::move(conn)));
}

io::Task<> SnellPool::return_stream(std::shared_ptr<SnellPool> pool, SnellConnPtr conn) {
  // An empty write is the end of the request.
  if (auto ended = co_await conn->write(base::ConstByteSpan{}); !ended) {
    (void)conn->close();
    co_return;
  }
  conn->next_request();
  const io::Duration now = pool->clock_->now();
  {
    std::lock_guard lock(pool->mutex_);
    if (pool->idle_.size() < pool->limits_.max_idle) {
      pool->idle_.emplace_back(now, std::move(conn));
      co_return;
    }
  }
  (void)conn->close();
}

void SnellPool::settle(const SnellLease& lease) {
  if (!lease.gate.whole() || !lease.entry->answer_ended()) {
    (void)lease.entry->close();
    return;
  }
  // A deadline set for this request is not the next one's.
  (void)lease.entry->set_read_deadline(std::nullopt);
  give_back(lease.entry);
}

void SnellPool::wait_out(const std::shared_ptr<SnellLease>& lease) {
  if (limits_.settle.count() == 0) {
    if (lease->gate.force()) (void)lease->entry->close();
    return;
  }
  spawner_->spawn_detached_here(give_up_after(lease, clock_, limits_.settle));
}

// Holds the lease weakly: a loan lives as long as its operations run, so
// one gone has been decided, and its stream is not kept for the wait.
// Closing the stream wakes what still runs on it, which then fails.
io::Task<> SnellPool::give_up_after(std::weak_ptr<SnellLease> loan, std::shared_ptr<io::Timer> clock,
                                    std::chrono::milliseconds settle) {
  co_await clock->sleep(settle);
  if (auto lease = loan.lock(); lease && lease->gate.force()) (void)lease->entry->close();
}

io::Task<base::Result<std::size_t>> SnellPooledConn::read(base::ByteSpan out) {
  Running running(*lease_);
  if (!running.open()) co_return base::fail(base::BaseError::closed());
  SnellConn& conn = entry();
  const bool fresh = !conn.reply_consumed();
  auto n = co_await conn.read(out);
  if (!n && fresh && conn.answer_ended()) {
    conn.next_request();
    n = co_await conn.read(out);
  }
  co_return running.ended(std::move(n));
}

io::Task<base::Result<>> SnellPooledConn::wait_readable() {
  Running running(*lease_);
  if (!running.open()) co_return base::fail(base::BaseError::closed());
  SnellConn& conn = entry();
  const bool fresh = !conn.reply_consumed();
  auto ready = co_await conn.wait_readable();
  if (!ready && fresh && conn.answer_ended()) {
    conn.next_request();
    ready = co_await conn.wait_readable();
  }
  co_return running.ended(std::move(ready));
}

io::Task<base::Result<>> SnellPooledConn::read_buffer(base::Buffer& buf) {
  return mux::read_buffer_via_read(*this, buf);
}

// Once lent on, the stream is the next request's.
io::Task<base::Result<std::size_t>> SnellPooledConn::write(base::ConstByteSpan in) {
  Running running(*lease_);
  if (!running.open()) co_return base::fail(base::BaseError::closed());
  co_return running.ended(co_await entry().write(in));
}

io::Task<base::Result<>> SnellPooledConn::write_buffer(base::Buffer buf) {
  Running running(*lease_);
  if (!running.open()) co_return base::fail(base::BaseError::closed());
  co_return running.ended(co_await entry().write_buffer(std::move(buf)));
}

base::Result<> SnellPooledConn::close() {
  switch (lease_->gate.close()) {
    case LoanGate::Closing::Again: break;
    case LoanGate::Closing::Decide: lease_->pool->settle(*lease_); break;
    case LoanGate::Closing::Deferred: lease_->pool->wait_out(lease_); break;
  }
  return {};
}

base::Result<> SnellPooledConn::abort() {
  if (!lease_->gate.force()) return {};
  return entry().abort();
}

}  // namespace vexa::outbound::snell
