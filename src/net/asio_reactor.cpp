#include "net/asio_reactor.hpp"

#include <boost/asio/detail/reactor.hpp>

namespace vexa::net {

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)

// Named in this namespace, as the friend that reaches it is.
struct AsioReactorSet {
  using type = int boost::asio::detail::epoll_reactor::*;
  friend type member(AsioReactorSet);
};
template struct PrivateMember<AsioReactorSet, &boost::asio::detail::epoll_reactor::epoll_fd_>;

int asio_epoll_set(boost::asio::execution_context& context) {
  auto& reactor = boost::asio::use_service<boost::asio::detail::epoll_reactor>(context);
  // The loop runs its reactor only once a user of it says so, as Asio's
  // own sockets do when they are made.
  reactor.init_task();
  return reactor.*member(AsioReactorSet{});
}

#else

int asio_epoll_set(boost::asio::execution_context&) { return -1; }

#endif

}  // namespace vexa::net
