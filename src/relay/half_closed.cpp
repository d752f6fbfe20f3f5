#include "relay/half_closed.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>

namespace vexa::relay::detail {

namespace asio = boost::asio;

namespace {

// The sweep of one worker context, made with its first half-closed relay.
// A context shuts its services down before it destroys the pending
// handlers that hold relay frames, and destroys the services only after
// that: the relays still listed at shutdown leave a sweep that is there.
class ContextSweep final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ContextSweep(asio::io_context& context) : service(context), sweep(context.get_executor()) {}

  HalfClosedSweep sweep;

 private:
  void shutdown() override { sweep.stop(); }
};

asio::execution_context::id ContextSweep::id;

}  // namespace

void HalfClosedWatch::leave() {
  if (sweep_) sweep_->remove(*this);
}

io::Duration sweep_tick(io::Duration idle) { return std::max<io::Duration>(idle / 4, std::chrono::milliseconds(1)); }

HalfClosedSweep::HalfClosedSweep(const asio::any_io_executor& ex) : timer_(ex) {}

HalfClosedSweep::~HalfClosedSweep() {
  while (first_) remove(*first_);
}

HalfClosedSweep& HalfClosedSweep::of(const asio::any_io_executor& ex, std::unique_ptr<HalfClosedSweep>& own) {
  if (const auto* plain = ex.target<asio::io_context::executor_type>()) {
    return asio::use_service<ContextSweep>(plain->context()).sweep;
  }
  if (!own) own = std::make_unique<HalfClosedSweep>(ex);
  return *own;
}

void HalfClosedSweep::add(HalfClosedWatch& w, io::Duration idle) {
  const auto now = SweepClock::now();
  w.sweep_ = this;
  w.prev_ = nullptr;
  w.next_ = first_;
  if (first_) first_->prev_ = &w;
  first_ = &w;
  w.idle_ = idle;
  w.seen_ = w.open_beat();
  w.since_ = now;
  if (stopped_) return;
  const io::Duration tick = sweep_tick(idle);
  if (!armed_) {
    tick_ = tick;
    arm(now + tick);
  } else if (tick < tick_) {
    // A shorter limit than the running period's: sooner looks from now on,
    // the next one included.
    tick_ = tick;
    if (now + tick < due_) arm(now + tick);
  }
}

void HalfClosedSweep::stop() {
  stopped_ = true;
  armed_ = false;
}

void HalfClosedSweep::remove(HalfClosedWatch& w) {
  if (w.prev_) {
    w.prev_->next_ = w.next_;
  } else {
    first_ = w.next_;
  }
  if (w.next_) w.next_->prev_ = w.prev_;
  w.prev_ = w.next_ = nullptr;
  w.sweep_ = nullptr;
}

void HalfClosedSweep::arm(SweepClock::time_point at) {
  due_ = at;
  armed_ = true;
  // Re-arming a pending wait ends that wait as aborted, as destroying the
  // timer does: an aborted wait touches nothing.
  timer_.expires_at(at);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) sweep();
  });
}

void HalfClosedSweep::sweep() {
  armed_ = false;
  if (stopped_) return;
  const auto now = SweepClock::now();
  for (HalfClosedWatch* w = first_; w;) {
    HalfClosedWatch* next = w->next_;
    const std::uint32_t beat = w->open_beat();
    if (beat != w->seen_ || (beat & 1) == 0) {
      w->seen_ = beat;
      w->since_ = now;
    } else if (now - w->since_ >= w->idle_) {
      remove(*w);
      w->cut();
    }
    w = next;
  }
  if (first_) arm(now + tick_);
}

}  // namespace vexa::relay::detail
