#include "tunnel/status_wait.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "tunnel/gates.hpp"

namespace vexa::tunnel {

namespace asio = boost::asio;

// Holds a waiter's place in the list for as long as its wait lasts.
class StatusWait::Registration {
 public:
  Registration(StatusWait& wait, std::weak_ptr<asio::steady_timer> timer) : wait_(wait) {
    std::lock_guard lock(wait_.mutex_);
    id_ = wait_.next_id_++;
    wait_.waiters_.push_back(Waiter{id_, std::move(timer)});
  }
  ~Registration() {
    std::lock_guard lock(wait_.mutex_);
    std::erase_if(wait_.waiters_, [id = id_](const Waiter& w) { return w.id == id; });
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  StatusWait& wait_;
  std::uint64_t id_ = 0;
};

io::Task<bool> StatusWait::admit(const constant::Metadata& metadata) {
  const auto state = co_await asio::this_coro::cancellation_state;
  const auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  io::expire_after_or_never(*timer, limit_);
  const auto deadline = timer->expiry();
  const Registration registration(*this, timer);
  // Registered before this look: a wake() after it reaches this timer.
  while (!passes_status_gate(metadata)) {
    if (asio::steady_timer::clock_type::now() >= deadline) co_return false;
    boost::system::error_code ec;
    // Named: co_await temporaries.
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await timer->async_wait(token);
    io::throw_if_cancelled(state);
    // Cut short by wake(): the limit still counts from arrival.
    if (ec) timer->expires_at(deadline);
  }
  co_return true;
}

void StatusWait::wake() {
  std::lock_guard lock(mutex_);
  for (const Waiter& w : waiters_) {
    auto timer = w.timer.lock();
    if (!timer) continue;
    // The timer belongs to its task's strand; cancelling it there orders the
    // cancel after the task's wait has started.
    asio::post(timer->get_executor(), [weak = w.timer] {
      if (auto t = weak.lock()) t->cancel();
    });
  }
}

}  // namespace vexa::tunnel
