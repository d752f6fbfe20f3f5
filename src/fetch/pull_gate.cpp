/*
 * Hands out a fixed number of permits to coroutines and queues those that find none left. A
 * release passes its permit directly to the oldest live waiter, and the free count grows only when
 * nobody takes it. Release and abort can meet on one waiter, so an atomic state, changed once,
 * settles which of them won.
 */
#include "fetch/pull_gate.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>

#include "base/text.hpp"
#include "io/runtime.hpp"

namespace vexa::fetch {

namespace {
enum WaiterState : int { kWaiting = 0, kGranted = 1, kGone = 2 };
}

struct PullGate::Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {
    // The timer never expires by itself; only a cancel or an abort ends the wait.
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
  std::atomic<int> state{kWaiting};
};

std::size_t PullGate::permits_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultPermits;
  std::string_view text = base::trim(*value);
  if (text.starts_with('+')) text.remove_prefix(1);
  // One '+' may lead, so "+8" gives 8, while "+-3" and "++3" stop here and give the default.
  if (text.empty() || text.front() < '0' || text.front() > '9') return kDefaultPermits;
  unsigned long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Twenty nines overflow the integer and are capped like any other figure above the limit.
  if (ec == std::errc::result_out_of_range) return kMaxPermits;
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return kDefaultPermits;
  return n > kMaxPermits ? kMaxPermits : static_cast<std::size_t>(n);
}

std::shared_ptr<PullGate> PullGate::global() {
  static const std::shared_ptr<PullGate> gate = [] {
    const char* value = std::getenv("VEXA_PROVIDER_PULL_CONCURRENCY");
    return std::make_shared<PullGate>(permits_from(value ? std::optional<std::string_view>(value) : std::nullopt));
  }();
  return gate;
}

std::size_t PullGate::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

asio::awaitable<PullGate::Permit> PullGate::acquire() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (available_ > 0) {
      --available_;
      co_return Permit(shared_from_this());
    }
    waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(waiter);
  }
  // An abort that came before the wait began throws here at once.
  bool aborted = false;
  try {
    (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  } catch (...) {
    aborted = true;
  }
  int expected = kWaiting;
  // Success means no release had claimed this waiter, so there is no permit to return. Failure
  // means a permit is already ours.
  if (waiter->state.compare_exchange_strong(expected, kGone)) {
    // Ended by an abort before any permit came: leave the queue.
    std::lock_guard lock(mutex_);
    // Finds nothing if a release has already popped this entry and skipped it as gone.
    std::erase(waiters_, waiter);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // Owned before the checks below, so a throw from either gives the permit back through the
  // destructor.
  Permit permit(shared_from_this());
  // Aborted just as the permit arrived: the permit goes on to the next.
  if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
  io::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  co_return permit;
}

void PullGate::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    while (!waiters_.empty()) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      int expected = kWaiting;
      if (w->state.compare_exchange_strong(expected, kGranted)) {
        next = std::move(w);
        break;
      }
    }
    // A permit handed over is never counted as free, so a newcomer cannot take it first.
    if (!next) ++available_;
  }
  if (next) {
    auto& timer = next->timer;
    // Posted so that the cancel runs on the waiter's executor, not in the releasing thread; the
    // capture keeps the waiter alive until then.
    asio::post(timer.get_executor(), [next = std::move(next)] { next->timer.cancel(); });
  }
}

}  // namespace vexa::fetch
