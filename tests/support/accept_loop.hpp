// A loopback listener for tests whose every accepted socket goes to
// `serve`, each on a task of its own, until the object goes: its
// destructor closes the acceptor on the context the acceptor runs on and
// waits for that.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <future>

#include "support/test_runtime.hpp"

namespace vexa::testing {

class AcceptLoop {
 public:
  using Tcp = asio::ip::tcp;
  using Serve = std::function<asio::awaitable<void>(Tcp::socket)>;

  AcceptLoop(TestRuntime& t, Serve serve) : t_(t), serve_(std::move(serve)) {
    asio::co_spawn(t_.strand(), loop(), asio::detached);
  }
  ~AcceptLoop() {
    std::promise<void> closed;
    asio::post(t_.context(), [&] {
      acceptor_.close();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  Tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::awaitable<void> loop() {
    for (;;) {
      Tcp::socket sock(t_.context());
      auto [ec] = co_await acceptor_.async_accept(sock, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(t_.strand(), serve_(std::move(sock)), asio::detached);
    }
  }

  TestRuntime& t_;
  Serve serve_;
  Tcp::acceptor acceptor_{t_.context(), Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

}  // namespace vexa::testing
