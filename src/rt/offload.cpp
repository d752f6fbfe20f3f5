#include "rt/offload.hpp"

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

namespace vexa::rt {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Whether reports may still be posted to one execution context.
struct Gate {
  std::mutex mutex;
  bool open = true;
};

// One per execution context. The context shuts its services down before it
// destroys anything; from then on a report finds the gate closed. A report
// posted just before is queued in the context and destroyed with its other
// pending handlers, as any posted handler is.
class ReportGate final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ReportGate(asio::execution_context& context) : service(context) {}
  const std::shared_ptr<Gate>& gate() const { return gate_; }

 private:
  void shutdown() override {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
  }
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

asio::execution_context::id ReportGate::id;

// The waiting task's completion handler, whatever its type.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete(error_code ec) = 0;
};

template <class Handler>
class WaiterOf final : public Waiter {
 public:
  explicit WaiterOf(Handler h) : handler_(std::move(h)) {}
  void complete(error_code ec) override { std::move(handler_)(ec); }

 private:
  Handler handler_;
};

}  // namespace

struct OffloadDone::State {
  State(const asio::any_io_executor& ex, std::shared_ptr<Gate> g)
      : work(asio::make_work_guard(ex)), gate(std::move(g)) {}
  // Set by whichever ends the wait first: the work's report or a
  // cancellation.
  std::atomic<bool> ended{false};
  // Keeps a context that runs out of other work from returning while the
  // work runs.
  asio::executor_work_guard<asio::any_io_executor> work;
  std::shared_ptr<Gate> gate;
  asio::cancellation_slot slot;
  std::unique_ptr<Waiter> waiter;
};

namespace {

void finish(const std::shared_ptr<OffloadDone::State>& s, error_code ec) {
  if (s->ended.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard lock(s->gate->mutex);
  if (!s->gate->open) {
    // The waiting frame belongs to a context that is gone or going:
    // destroying it (its timers, sockets, work count) would touch that
    // context. Kept instead; this happens only at exit.
    new std::shared_ptr<OffloadDone::State>(s);
    return;
  }
  // Posted, never run inline: a cancellation calls this from inside the
  // slot's handler, which resuming the task would replace while it runs.
  asio::post(s->work.get_executor(), [s, ec] {
    if (s->slot.is_connected()) s->slot.clear();
    auto waiter = std::move(s->waiter);
    s->work.reset();
    waiter->complete(ec);
  });
}

}  // namespace

void OffloadDone::operator()() const { finish(state_, {}); }

io::Task<> wait_offloaded(std::move_only_function<void(OffloadDone)> start) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [](auto handler, std::move_only_function<void(OffloadDone)> hand_over) {
        const auto ex = asio::get_associated_executor(handler);
        auto& context = asio::query(ex, asio::execution::context);
        auto state = std::make_shared<OffloadDone::State>(ex, asio::use_service<ReportGate>(context).gate());
        state->slot = asio::get_associated_cancellation_slot(handler);
        state->waiter = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
        if (state->slot.is_connected()) {
          // Weak: the slot lives in the waiting frame, which the state's
          // waiter owns.
          state->slot.assign([weak = std::weak_ptr<OffloadDone::State>(state)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto s = weak.lock()) finish(s, asio::error::operation_aborted);
          });
        }
        hand_over(OffloadDone(std::move(state)));
      },
      asio::use_awaitable, std::move(start));
}

}  // namespace vexa::rt
