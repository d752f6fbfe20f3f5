#include "net/wake_one.hpp"

#include <sys/epoll.h>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>

#include "net/asio_reactor.hpp"

namespace vexa::net {

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)

using Reactor = asio::detail::epoll_reactor;
using AcceptorImpl = asio::detail::io_object_impl<asio::detail::reactive_socket_service<Tcp>, asio::any_io_executor>;

// What Asio registers a descriptor with, less EPOLLPRI, which an exclusive
// registration may not ask for and a listening socket never reports.
constexpr std::uint32_t kExclusiveEvents = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE;
constexpr std::uint32_t kAsioEvents = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;

#endif

}  // namespace

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
// Named in this namespace, as the friend that reaches it is.
struct AsioAcceptorState {
  using type = AcceptorImpl Tcp::acceptor::*;
  friend type member(AsioAcceptorState);
};
template struct PrivateMember<AsioAcceptorState, &boost::asio::ip::tcp::acceptor::impl_>;
#endif

std::shared_ptr<WakeOneRegistration> WakeOneRegistration::take(Tcp::acceptor& acceptor) {
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  if (!acceptor.is_open()) return nullptr;
  auto& context = asio::query(acceptor.get_executor(), asio::execution::context);
  if (!asio::has_service<Reactor>(context)) return nullptr;
  asio::io_context* loop = EdgeReactor::loop_of(acceptor.get_executor());
  if (!loop) return nullptr;
  const int set = asio_epoll_set(context);
  Reactor::per_descriptor_data state = (acceptor.*member(AsioAcceptorState{})).get_implementation().reactor_data_;
  const int fd = acceptor.native_handle();
  if (set < 0 || state == nullptr) return nullptr;
  EdgeReactor& sockets = asio::use_service<EdgeReactor>(*loop);
  Result<EdgeRegistration> readiness = sockets.reserve();
  if (!readiness) return nullptr;
  epoll_event ev{};
  ev.data.ptr = state;
  if (::epoll_ctl(set, EPOLL_CTL_DEL, fd, &ev) != 0) return nullptr;
  // Tried once here: a kernel without the flag (before 4.5) refuses it,
  // and the descriptor goes back as Asio had it.
  ev.events = kExclusiveEvents;
  ev.data.ptr = readiness->event_data();
  if (::epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ev.events = kAsioEvents;
    ev.data.ptr = state;
    (void)::epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev);
    return nullptr;
  }
  (void)::epoll_ctl(set, EPOLL_CTL_DEL, fd, &ev);
  return std::shared_ptr<WakeOneRegistration>(new WakeOneRegistration(set, fd, std::move(*readiness), loop, &sockets));
#else
  (void)acceptor;
  return nullptr;
#endif
}

WakeOneRegistration::~WakeOneRegistration() {
  std::lock_guard lock(mutex_);
  remove_locked();
}

WaitTask WakeOneRegistration::wait(asio::cancellation_slot slot) {
  auto start = [this](auto handler) {
    readiness_.async_wait(Direction::Read, std::move(handler));
    enter();
  };
  auto token = wait_token(slot);
  auto done = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(start, token);
  // An ended wait (a close, a cancel) is no sign that another one follows.
  leave(!std::get<0>(done) && keeps_place());
  co_return done;
}

bool WakeOneRegistration::keeps_place() {
  return loop_->get_executor().running_in_this_thread() && sockets_->sockets() < kLightLoad;
}

void WakeOneRegistration::enter() {
  std::lock_guard lock(mutex_);
  if (waits_++ > 0 || withdrawn_ || in_set_) return;
  epoll_event ev{};
  ev.events = kExclusiveEvents;
  ev.data.ptr = readiness_.event_data();
  in_set_ = ::epoll_ctl(set_, EPOLL_CTL_ADD, fd_, &ev) == 0;
}

void WakeOneRegistration::leave(bool keep) {
  std::lock_guard lock(mutex_);
  if (--waits_ > 0 || withdrawn_) return;
  if (!keep) {
    remove_locked();
    return;
  }
  // Posted handlers run before the thread goes back to sleep in the set:
  // the check comes while a wake-up could not yet be taken and dropped.
  ++kept_;
  asio::post(*loop_, [self = weak_from_this(), kept = kept_] {
    if (auto registration = self.lock()) registration->drop_idle(kept, 1);
  });
}

void WakeOneRegistration::drop_idle(std::uint64_t kept, int turns) {
  std::lock_guard lock(mutex_);
  // A wait came, or another leave took over the watch.
  if (waits_ > 0 || withdrawn_ || kept != kept_) return;
  if (turns > 0) {
    asio::post(*loop_, [self = weak_from_this(), kept, turns] {
      if (auto registration = self.lock()) registration->drop_idle(kept, turns - 1);
    });
    return;
  }
  remove_locked();
}

void WakeOneRegistration::remove_locked() {
  if (!in_set_) return;
  in_set_ = false;
  epoll_event ev{};
  (void)::epoll_ctl(set_, EPOLL_CTL_DEL, fd_, &ev);
}

void WakeOneRegistration::withdraw() {
  std::lock_guard lock(mutex_);
  if (withdrawn_) return;
  withdrawn_ = true;
  remove_locked();
}

}  // namespace vexa::net
