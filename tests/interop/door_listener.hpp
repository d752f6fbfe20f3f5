// The listening half of an in-test door that plays a protocol server: a
// listener on 127.0.0.1, and the loop that gives every connection a task
// of its own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "net/listener.hpp"

namespace vexa::testing {

struct DoorListener {
  explicit DoorListener(const boost::asio::any_io_executor& ex) {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    listener = net::KernelTcpListener::create(std::move(acceptor));
  }
  std::uint16_t port = 0;
  std::shared_ptr<net::KernelTcpListener> listener;
};

// Until the listener closes: `handle(conn)` is an io::Task<> run apart for
// each accepted connection.
template <class Handle>
io::Task<> accept_each(std::shared_ptr<net::KernelTcpListener> listener, Handle handle) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await listener->accept();
    if (!accepted) co_return;
    boost::asio::co_spawn(ex, handle(std::move(accepted->first)), boost::asio::detached);
  }
}

}  // namespace vexa::testing
