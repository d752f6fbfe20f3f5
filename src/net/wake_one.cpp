#include "net/wake_one.hpp"

#include <sys/epoll.h>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <cstdint>

namespace vexa::net {

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)

using Reactor = asio::detail::epoll_reactor;
using AcceptorImpl = asio::detail::io_object_impl<asio::detail::reactive_socket_service<Tcp>, asio::any_io_executor>;

// A pointer to a private member, named through an explicit instantiation
// (where access is not checked): Asio offers no other way to them.
template <class Tag, typename Tag::type kMember>
struct Reach {
  friend typename Tag::type member(Tag) { return kMember; }
};
struct ReactorSet {
  using type = int Reactor::*;
  friend type member(ReactorSet);
};
struct AcceptorState {
  using type = AcceptorImpl Tcp::acceptor::*;
  friend type member(AcceptorState);
};
template struct Reach<ReactorSet, &Reactor::epoll_fd_>;
template struct Reach<AcceptorState, &Tcp::acceptor::impl_>;

// What Asio registers a descriptor with, less EPOLLPRI, which an exclusive
// registration may not ask for and a listening socket never reports.
constexpr std::uint32_t kExclusiveEvents = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE;
constexpr std::uint32_t kAsioEvents = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;

#endif

}  // namespace

std::optional<WakeOneRegistration> WakeOneRegistration::take(Tcp::acceptor& acceptor) {
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  if (!acceptor.is_open()) return std::nullopt;
  auto& context = asio::query(acceptor.get_executor(), asio::execution::context);
  if (!asio::has_service<Reactor>(context)) return std::nullopt;
  const int set = asio::use_service<Reactor>(context).*member(ReactorSet{});
  Reactor::per_descriptor_data state = (acceptor.*member(AcceptorState{})).get_implementation().reactor_data_;
  const int fd = acceptor.native_handle();
  if (set < 0 || state == nullptr) return std::nullopt;
  const WakeOneRegistration registration(set, fd, state);
  if (!registration.add_again()) return std::nullopt;
  return registration;
#else
  (void)acceptor;
  return std::nullopt;
#endif
}

bool WakeOneRegistration::add_again() const {
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  epoll_event ev{};
  ev.data.ptr = state_;
  if (::epoll_ctl(set_, EPOLL_CTL_DEL, fd_, &ev) != 0) return false;
  ev.events = kExclusiveEvents;
  if (::epoll_ctl(set_, EPOLL_CTL_ADD, fd_, &ev) == 0) return true;
  // A kernel without the flag (before 4.5): back as Asio had it. A
  // connection that came meanwhile is reported by the add, which looks at
  // the socket's state.
  ev.events = kAsioEvents;
  (void)::epoll_ctl(set_, EPOLL_CTL_ADD, fd_, &ev);
#endif
  return false;
}

void WakeOneRegistration::requeue() const { (void)add_again(); }

void WakeOneRegistration::withdraw() const {
  epoll_event ev{};
  (void)::epoll_ctl(set_, EPOLL_CTL_DEL, fd_, &ev);
}

}  // namespace vexa::net
