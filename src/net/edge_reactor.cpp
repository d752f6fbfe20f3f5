#include "net/edge_reactor.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>

#include "net/asio_reactor.hpp"

namespace vexa::net {

asio::io_context::id EdgeReactor::id;

namespace {

constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;
// What tells of an end of the input, which a read takes after its bytes.
constexpr std::uint32_t kInputEndEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
// What a registered socket is watched for; input can be left out for a while.
constexpr std::uint32_t kInputInterest = EPOLLIN | EPOLLRDHUP;
constexpr std::uint32_t kOutputInterest = EPOLLOUT | EPOLLET;

int slot_of(Direction dir) { return dir == Direction::Read ? 0 : 1; }

}  // namespace

// Installed in a waiting handler's cancellation slot.
class EdgeReactor::CancelWait {
 public:
  CancelWait(EdgeReactor* reactor, Slot* slot, std::uint32_t generation, Direction dir, std::uint32_t wait_number)
      : reactor_(reactor), slot_(slot), generation_(generation), wait_number_(wait_number), dir_(dir) {}
  void operator()(asio::cancellation_type type) {
    if (type != asio::cancellation_type::none) reactor_->cancel_wait(slot_, generation_, dir_, wait_number_);
  }

 private:
  EdgeReactor* reactor_;
  Slot* slot_;
  std::uint32_t generation_;
  std::uint32_t wait_number_;
  Direction dir_;
};

void EdgeReactor::Waiters::add(ReadinessHandler handler, std::uint32_t number) {
  if (!first_) {
    first_ = std::move(handler);
    first_number_ = number;
    return;
  }
  if (!more_) more_ = std::make_unique<std::vector<Waiter>>();
  more_->push_back(Waiter{std::move(handler), number});
}

std::size_t EdgeReactor::Waiters::take_all(std::vector<ReadinessHandler>& out) {
  std::size_t n = 0;
  if (first_) {
    out.push_back(std::move(first_));
    ++n;
  }
  return n + take_more(out);
}

std::size_t EdgeReactor::Waiters::take_all(ReadinessHandler& first, std::vector<ReadinessHandler>& more) {
  std::size_t n = 0;
  if (first_) {
    first = std::move(first_);
    ++n;
  }
  return n + take_more(more);
}

std::size_t EdgeReactor::Waiters::take_more(std::vector<ReadinessHandler>& out) {
  if (!more_) return 0;
  for (Waiter& w : *more_) out.push_back(std::move(w.handler));
  const std::size_t n = more_->size();
  more_.reset();
  return n;
}

ReadinessHandler EdgeReactor::Waiters::take(std::uint32_t number) {
  if (first_ && first_number_ == number) return std::move(first_);
  if (more_) {
    for (auto it = more_->begin(); it != more_->end(); ++it) {
      if (it->number != number) continue;
      ReadinessHandler h = std::move(it->handler);
      more_->erase(it);
      return h;
    }
  }
  return ReadinessHandler();
}

EdgeReactor::Event::Event(EdgeReactor* reactor, Slot* slot)
    : asio::detail::scheduler_operation(&Event::run), reactor_(reactor), slot_(slot) {}

void EdgeReactor::Event::run(void* owner, asio::detail::scheduler_operation* base, const boost::system::error_code&,
                             std::size_t events) {
  // Without an owner the loop is dropping its queue: the event belongs to
  // its slot, and there is nothing to run.
  if (!owner) return;
  auto* self = static_cast<Event*>(base);
  self->reactor_->on_event(*self->slot_, static_cast<std::uint32_t>(events));
}

EdgeReactor::EdgeReactor(asio::io_context& loop)
    : asio::io_context::service(loop),
      executor_(loop.get_executor()),
      scheduler_(asio::use_service<asio::detail::scheduler>(loop)),
      epoll_fd_(asio_epoll_set(loop)) {}

EdgeReactor::~EdgeReactor() = default;

asio::io_context* EdgeReactor::loop_of(const asio::any_io_executor& ex) {
  if (auto* plain = ex.target<asio::io_context::executor_type>()) return &plain->context();
  if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return &strand->get_inner_executor().context();
  }
  return nullptr;
}

base::Result<EdgeRegistration> EdgeReactor::register_with(const asio::any_io_executor& ex, int fd) {
  asio::io_context* loop = loop_of(ex);
  if (!loop) return base::fail(base::BaseError::from_errno(ENOTSUP));
  return asio::use_service<EdgeReactor>(*loop).add(fd);
}

base::Result<EdgeRegistration> EdgeReactor::take_slot(bool reserved) {
  if (epoll_fd_ < 0) return base::fail(base::BaseError::from_errno(ENOTSUP));
  std::lock_guard lock(mutex_);
  if (shut_down_) return base::fail(base::BaseError::from_errno(ESHUTDOWN));
  Slot* slot = nullptr;
  if (!free_.empty()) {
    slot = &slots_[free_.front()];
    free_.pop_front();
  } else {
    slot = &slots_.emplace_back(this, static_cast<std::uint32_t>(slots_.size()));
  }
  slot->in_use = true;
  slot->reserved = reserved;
  if (reserved) ++reserved_;
  return EdgeRegistration(this, slot, slot->generation);
}

base::Result<EdgeRegistration> EdgeReactor::add(int fd) {
  base::Result<EdgeRegistration> taken = take_slot(false);
  if (!taken) return taken;
  epoll_event ev{};
  ev.events = kInputInterest | kOutputInterest;
  ev.data.ptr = taken->event_data();
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int error_number = errno;
    taken->reset();
    return base::fail(base::BaseError::from_errno(error_number));
  }
  return taken;
}

base::Result<EdgeRegistration> EdgeReactor::reserve() { return take_slot(true); }

std::size_t EdgeReactor::sockets() {
  std::lock_guard lock(mutex_);
  return slots_.size() - free_.size() - reserved_;
}

void EdgeReactor::remove(Slot* slot, std::uint32_t generation) {
  std::vector<ReadinessHandler> taken;
  bool release = false;
  {
    std::lock_guard lock(mutex_);
    if (!slot->in_use || slot->generation != generation) return;
    for (int d = 0; d < kDirections; ++d) {
      if (!slot->waiters[d].empty()) pending_ -= slot->waiters[d].take_all(taken);
      slot->ready[d] = false;
    }
    slot->input_end = false;
    slot->in_use = false;
    if (std::exchange(slot->reserved, false)) --reserved_;
    ++slot->generation;
    free_.push_back(slot->index);
    release = release_work_locked();
  }
  // Posted completions are work of their own: the loop keeps running for
  // them when the waits' work ends.
  for (ReadinessHandler& h : taken) h.complete(asio::error::operation_aborted, executor_, false);
  if (release) scheduler_.work_finished();
}

void EdgeReactor::unwatch(int fd) {
  epoll_event ignored{};
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, &ignored);
}

void EdgeReactor::watch_input(Slot* slot, std::uint32_t generation, int fd, bool on) {
  std::lock_guard lock(mutex_);
  if (!slot->in_use || slot->generation != generation) return;
  epoll_event ev{};
  ev.events = (on ? kInputInterest : 0) | kOutputInterest;
  ev.data.ptr = &slot->event;
  // Fails only for a descriptor the set no longer holds: nothing to change.
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
}

void EdgeReactor::start_wait(Slot* slot, std::uint32_t generation, Direction dir, ReadinessHandler handler,
                             asio::cancellation_slot cancel) {
  const int d = slot_of(dir);
  boost::system::error_code now;  // the answer when the wait ends at once
  std::uint32_t wait_number = 0;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) {
      // The loop has dropped its pending work; so is this wait.
      handler.reset();
      return;
    }
    if (!slot->in_use || slot->generation != generation) {
      now = asio::error::bad_descriptor;
    } else if (!slot->ready[d]) {
      wait_number = ++slot->wait_number;
      slot->waiters[d].add(std::move(handler), wait_number);
      ++pending_;
      hold_work_locked();
    }
  }
  if (handler) {
    handler.complete(now, executor_, false);
    return;
  }
  if (cancel.is_connected()) cancel.template emplace<CancelWait>(this, slot, generation, dir, wait_number);
}

void EdgeReactor::cancel_wait(Slot* slot, std::uint32_t generation, Direction dir, std::uint32_t wait_number) {
  ReadinessHandler taken;
  bool release = false;
  {
    std::lock_guard lock(mutex_);
    if (!slot->in_use || slot->generation != generation) return;
    taken = slot->waiters[slot_of(dir)].take(wait_number);
    if (!taken) return;
    --pending_;
    release = release_work_locked();
  }
  taken.complete(asio::error::operation_aborted, executor_, false);
  if (release) scheduler_.work_finished();
}

void EdgeReactor::would_block(Slot* slot, std::uint32_t generation, Direction dir, std::uint32_t mark) {
  const int d = slot_of(dir);
  std::lock_guard lock(mutex_);
  // A report since the mark is newer than what the step saw: it stays.
  if (slot->in_use && slot->generation == generation && slot->reports[d].load(std::memory_order_relaxed) == mark) {
    slot->ready[d] = false;
  }
}

bool EdgeReactor::read_drained(Slot* slot, std::uint32_t generation, std::uint32_t mark) {
  const int d = slot_of(Direction::Read);
  std::lock_guard lock(mutex_);
  if (!slot->in_use || slot->generation != generation || slot->input_end ||
      slot->reports[d].load(std::memory_order_relaxed) != mark) {
    return false;
  }
  slot->ready[d] = false;
  return true;
}

bool EdgeReactor::known_ready(Slot* slot, std::uint32_t generation, Direction dir) {
  std::lock_guard lock(mutex_);
  return slot->in_use && slot->generation == generation && slot->ready[slot_of(dir)];
}

bool EdgeReactor::input_end_reported(Slot* slot, std::uint32_t generation) {
  std::lock_guard lock(mutex_);
  return slot->in_use && slot->generation == generation && slot->input_end;
}

void EdgeReactor::hold_work_locked() {
  if (std::exchange(holding_work_, true)) return;
  scheduler_.work_started();
}

bool EdgeReactor::release_work_locked() {
  if (pending_ != 0 || !holding_work_) return false;
  holding_work_ = false;
  return true;
}

void EdgeReactor::take_event(Slot& slot, std::uint32_t events, Woken& out) {
  if (!slot.in_use) return;
  const std::uint32_t wanted[kDirections] = {kReadEvents, kWriteEvents};
  if ((events & kInputEndEvents) != 0) slot.input_end = true;
  for (int d = 0; d < kDirections; ++d) {
    if ((events & wanted[d]) == 0) continue;
    slot.ready[d] = true;
    slot.reports[d].fetch_add(1, std::memory_order_release);
    if (!slot.waiters[d].empty()) pending_ -= slot.waiters[d].take_all(out.first[d], out.more);
  }
}

void EdgeReactor::on_event(Slot& slot, std::uint32_t events) {
  Woken woken;
  // The loop counts every operation it runs as work that ends when the
  // operation returns. A report is no work of its own: the loop is told
  // so (as its reactor does for its own descriptors), unless the report
  // took the last waits, whose work then ends with it, after the handlers
  // below have run and perhaps started waits of their own.
  bool ends_work = false;
  {
    std::lock_guard lock(mutex_);
    if (!shut_down_) {
      take_event(slot, events, woken);
      ends_work = release_work_locked();
    }
  }
  struct Compensate {
    asio::detail::scheduler& scheduler;
    bool skip;
    ~Compensate() {
      if (!skip) scheduler.compensating_work_started();
    }
  } compensate{scheduler_, ends_work};
  // The handlers run here when their executor is this loop (the usual
  // case: a task waits on the worker that registered its socket), else
  // posted.
  for (ReadinessHandler& h : woken.first) h.complete({}, executor_, true);
  for (ReadinessHandler& h : woken.more) h.complete({}, executor_, true);
}

void EdgeReactor::shutdown() {
  std::vector<ReadinessHandler> dropped;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    for (Slot& slot : slots_) {
      for (Waiters& w : slot.waiters) w.take_all(dropped);
    }
    pending_ = 0;
  }
  // Dropping a handler may destroy the task that waited, and with it the
  // socket's registration: outside the lock.
  dropped.clear();
}

}  // namespace vexa::net
