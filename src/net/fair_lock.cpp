#include "net/fair_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "io/runtime.hpp"

namespace vexa::net {

io::Task<FairLock::Guard> FairLock::lock() {
  Queue* queue = take_or_queue(co_await asio::this_coro::executor);
  if (!queue) co_return Guard(this);
  for (;;) {
    if (queue->try_send()) co_return Guard(this);
    auto [ec] = co_await queue->async_send(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return Guard(this);
    co_await io::throw_if_aborted();
  }
}

std::optional<FairLock::Guard> FairLock::try_lock() {
  std::uintptr_t state = kFree;
  if (state_.compare_exchange_strong(state, kHeld)) return Guard(this);
  // Contended once: the queue's one slot is the lock, free while empty.
  if (Queue* queue = queue_of(state); queue && queue->try_send()) return Guard(this);
  return std::nullopt;
}

FairLock::~FairLock() { delete queue_of(state_.load()); }

FairLock::Queue* FairLock::queue_of(std::uintptr_t state) {
  return state == kFree || state == kHeld ? nullptr : reinterpret_cast<Queue*>(state);
}

FairLock::Queue* FairLock::take_or_queue(const asio::any_io_executor& ex) {
  std::uintptr_t state = state_.load();
  for (;;) {
    if (Queue* queue = queue_of(state)) return queue;
    if (state == kFree) {
      if (state_.compare_exchange_weak(state, kHeld)) return nullptr;
      continue;
    }
    // Held, and no queue yet. The token stands for whoever holds the lock
    // when the queue goes in, also a task that took it after we looked.
    auto queue = std::make_unique<Queue>(ex, 1);
    (void)queue->try_send();
    if (state_.compare_exchange_strong(state, reinterpret_cast<std::uintptr_t>(queue.get()))) return queue.release();
  }
}

void FairLock::unlock() {
  std::uintptr_t state = kHeld;
  if (state_.compare_exchange_strong(state, kFree)) return;
  queue_of(state)->try_receive([](auto&&...) {});
}

}  // namespace vexa::net
