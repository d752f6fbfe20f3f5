#include "inbound/accept_loop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexa::inbound {

bool accept_error_stops(const base::BaseError& error) {
  using K = base::BaseError::Kind;
  if (error.is_closed()) return true;
  if (error.is(K::Canceled) || error.is(K::Timeout)) return true;
  if (error.is(K::Extended)) return find_canceled_or_timeout(error).has_value() || base::is_timeout_error(error);
  if (const auto* io = error.io_error()) return io->kind() == base::IoErrorKind::TimedOut;
  return false;
}

io::Task<> accept_loop(std::shared_ptr<net::StreamListener> listener, std::shared_ptr<const ConnectionHandler> handler,
                       io::RuntimePtr runtime) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto accepted = co_await listener->accept();
    if (accepted) {
      backoff = std::chrono::milliseconds{0};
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
    if (accept_error_stops(accepted.error())) co_return;
    // A failure that repeats (EMFILE) would otherwise spin the loop.
    backoff = backoff.count() == 0 ? kAcceptBackoffFirst : std::min(backoff * 2, kAcceptBackoffMax);
    co_await runtime->sleep(backoff);
  }
}

}  // namespace vexa::inbound
