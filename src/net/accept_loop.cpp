#include "net/accept_loop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/accept_backoff.hpp"

namespace vexa::net {

io::Task<> accept_loop(std::shared_ptr<StreamListener> listener, std::shared_ptr<const ConnectionHandler> handler,
                       io::RuntimePtr runtime) {
  AcceptBackoff backoff;
  for (;;) {
    auto accepted = co_await listener->accept();
    if (accepted) {
      backoff.reset();
      (*handler)(std::move(accepted->first), accepted->second);
      // While clients keep connecting, every accept succeeds without a wait,
      // and a loop that never waits holds its worker: the other connections
      // served there, and the readiness of their sockets, would wait for as
      // long as new ones come. One connection per turn, then the worker's
      // queue and its reactor go first.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      co_await io::throw_if_aborted();
      continue;
    }
    const auto pause = backoff.after(accepted.error());
    if (!pause) co_return;
    co_await runtime->sleep(*pause);
  }
}

}  // namespace vexa::net
