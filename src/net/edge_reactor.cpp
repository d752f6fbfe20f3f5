#include "net/edge_reactor.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>

namespace vexa::net {

asio::io_context::id EdgeReactor::id;

namespace {

constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;
// What a registered socket is watched for; input can be left out for a while.
constexpr std::uint32_t kInputInterest = EPOLLIN | EPOLLRDHUP;
constexpr std::uint32_t kOutputInterest = EPOLLOUT | EPOLLET;
// Events taken per epoll_wait, and rounds of taking and running them per
// wake-up of the loop.
constexpr int kEventsPerRound = 64;
constexpr int kRoundsPerWakeUp = 4;

std::uint64_t key_of(std::uint32_t index, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(index) << 32) | generation;
}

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
  if (more_) {
    for (Waiter& w : *more_) out.push_back(std::move(w.handler));
    n += more_->size();
    more_.reset();
  }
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

EdgeReactor::EdgeReactor(asio::io_context& loop) : asio::io_context::service(loop), executor_(loop.get_executor()) {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return;
  boost::system::error_code ec;
  set_.emplace(loop);
  set_->assign(fd, ec);
  if (ec) {
    ::close(fd);
    set_.reset();
    return;
  }
  epoll_fd_ = fd;
}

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

base::Result<EdgeRegistration> EdgeReactor::add(int fd) {
  if (epoll_fd_ < 0) return base::fail(base::BaseError::from_errno(ENOTSUP));
  Slot* slot = nullptr;
  std::uint32_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return base::fail(base::BaseError::from_errno(ESHUTDOWN));
    if (!free_.empty()) {
      slot = &slots_[free_.back()];
      free_.pop_back();
    } else {
      slot = &slots_.emplace_back(static_cast<std::uint32_t>(slots_.size()));
    }
    slot->in_use = true;
    generation = slot->generation;
  }
  epoll_event ev{};
  ev.events = kInputInterest | kOutputInterest;
  ev.data.u64 = key_of(slot->index, generation);
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int error_number = errno;
    remove(slot, generation);
    return base::fail(base::BaseError::from_errno(error_number));
  }
  return EdgeRegistration(this, slot, generation);
}

void EdgeReactor::remove(Slot* slot, std::uint32_t generation) {
  std::vector<ReadinessHandler> taken;
  {
    std::lock_guard lock(mutex_);
    if (!slot->in_use || slot->generation != generation) return;
    for (int d = 0; d < kDirections; ++d) {
      if (!slot->waiters[d].empty()) pending_ -= slot->waiters[d].take_all(taken);
      slot->ready[d] = false;
    }
    slot->in_use = false;
    ++slot->generation;
    free_.push_back(slot->index);
  }
  for (ReadinessHandler& h : taken) h.complete(asio::error::operation_aborted, executor_, false);
}

void EdgeReactor::unwatch(int fd) {
  epoll_event ignored{};
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, &ignored);
}

void EdgeReactor::watch_input(Slot* slot, std::uint32_t generation, int fd, bool on) {
  epoll_event ev{};
  ev.events = (on ? kInputInterest : 0) | kOutputInterest;
  ev.data.u64 = key_of(slot->index, generation);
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
      arm_locked();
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
  {
    std::lock_guard lock(mutex_);
    if (!slot->in_use || slot->generation != generation) return;
    taken = slot->waiters[slot_of(dir)].take(wait_number);
    if (!taken) return;
    --pending_;
  }
  taken.complete(asio::error::operation_aborted, executor_, false);
}

void EdgeReactor::would_block(Slot* slot, std::uint32_t generation, Direction dir, std::uint32_t mark) {
  const int d = slot_of(dir);
  std::lock_guard lock(mutex_);
  // A report since the mark is newer than what the step saw: it stays.
  if (slot->in_use && slot->generation == generation && slot->reports[d].load(std::memory_order_relaxed) == mark) {
    slot->ready[d] = false;
  }
}

bool EdgeReactor::known_ready(Slot* slot, std::uint32_t generation, Direction dir) {
  std::lock_guard lock(mutex_);
  return slot->in_use && slot->generation == generation && slot->ready[slot_of(dir)];
}

void EdgeReactor::arm_locked() {
  if (armed_ || pending_ == 0 || !set_) return;
  armed_ = true;
  set_->async_wait(asio::posix::stream_descriptor::wait_read,
                   [this](const boost::system::error_code& ec) { on_events(ec); });
}

void EdgeReactor::take_event(std::uint64_t key, std::uint32_t events, std::vector<ReadinessHandler>& out) {
  const auto index = static_cast<std::uint32_t>(key >> 32);
  const auto generation = static_cast<std::uint32_t>(key);
  if (index >= slots_.size()) return;
  Slot& slot = slots_[index];
  if (!slot.in_use || slot.generation != generation) return;
  const std::uint32_t wanted[kDirections] = {kReadEvents, kWriteEvents};
  for (int d = 0; d < kDirections; ++d) {
    if ((events & wanted[d]) == 0) continue;
    slot.ready[d] = true;
    slot.reports[d].fetch_add(1, std::memory_order_release);
    if (!slot.waiters[d].empty()) pending_ -= slot.waiters[d].take_all(out);
  }
}

void EdgeReactor::on_events(const boost::system::error_code& ec) {
  std::vector<ReadinessHandler> batch;
  {
    std::lock_guard lock(mutex_);
    // armed_ stays set while the rounds below run: a wait that a handler
    // starts meanwhile is served by the next round or by the arming at the
    // end, not by a wait of the loop's own that would find the set drained.
    if (ec || shut_down_) {
      armed_ = false;
      return;
    }
    batch.swap(running_);
  }
  // Re-arms however the rounds end: a handler that throws out of its run
  // must not leave the set unwatched.
  struct Rearm {
    EdgeReactor& reactor;
    std::vector<ReadinessHandler>& batch;
    ~Rearm() {
      batch.clear();
      std::lock_guard lock(reactor.mutex_);
      reactor.armed_ = false;
      reactor.arm_locked();
      reactor.running_.swap(batch);
    }
  } rearm{*this, batch};
  // Under load the sockets run by one round's handlers get new bytes while
  // those handlers run: the set is asked again at once, which spares the
  // loop's own wait and the re-arming of the set that each wake-up costs
  // there. Bounded, so the loop's other work gets its turn.
  std::array<epoll_event, kEventsPerRound> events;
  for (int round = 0; round < kRoundsPerWakeUp; ++round) {
    const int n = ::epoll_wait(epoll_fd_, events.data(), kEventsPerRound, 0);
    if (n <= 0) break;
    {
      std::lock_guard lock(mutex_);
      if (shut_down_) break;
      for (int i = 0; i < n; ++i) take_event(events[i].data.u64, events[i].events, batch);
    }
    // The handlers run here when their executor is this loop (the usual
    // case: a task waits on the worker that registered its socket), else
    // posted.
    for (ReadinessHandler& h : batch) h.complete({}, executor_, true);
    batch.clear();
  }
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
