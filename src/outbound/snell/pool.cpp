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

io::Task<base::Result<std::size_t>> SnellPooledConn::read(base::ByteSpan out) {
  const Running running(running_);
  if (closed()) co_return base::fail(base::BaseError::closed());
  const bool fresh = !entry_->reply_consumed();
  auto n = co_await entry_->read(out);
  if (!n && fresh && entry_->answer_ended()) {
    entry_->next_request();
    n = co_await entry_->read(out);
  }
  co_return n;
}

io::Task<base::Result<>> SnellPooledConn::wait_readable() {
  const Running running(running_);
  if (closed()) co_return base::fail(base::BaseError::closed());
  co_return co_await entry_->wait_readable();
}

io::Task<base::Result<>> SnellPooledConn::read_buffer(base::Buffer& buf) {
  return mux::read_buffer_via_read(*this, buf);
}

// Once lent on, the stream is the next request's.
io::Task<base::Result<std::size_t>> SnellPooledConn::write(base::ConstByteSpan in) {
  const Running running(running_);
  if (closed()) co_return base::fail(base::BaseError::closed());
  co_return co_await entry_->write(in);
}

io::Task<base::Result<>> SnellPooledConn::write_buffer(base::Buffer buf) {
  const Running running(running_);
  if (closed()) co_return base::fail(base::BaseError::closed());
  co_return co_await entry_->write_buffer(std::move(buf));
}

base::Result<> SnellPooledConn::close() {
  if (closed_.exchange(true)) return {};
  if (running_.load() > 0 || !entry_->answer_ended()) {
    (void)entry_->close();
    return {};
  }
  // A deadline set for this request is not the next one's.
  (void)entry_->set_read_deadline(std::nullopt);
  pool_->give_back(entry_);
  return {};
}

base::Result<> SnellPooledConn::abort() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  return entry_->abort();
}

}  // namespace vexa::outbound::snell
