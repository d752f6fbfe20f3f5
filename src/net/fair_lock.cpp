#include "net/fair_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "io/runtime.hpp"

namespace vexa::net {

io::Task<FairLock::Guard> FairLock::lock() {
  for (;;) {
    if (token_.try_send(boost::system::error_code{})) co_return Guard(this);
    auto [ec] = co_await token_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return Guard(this);
    co_await io::throw_if_aborted();
  }
}

void FairLock::unlock() {
  token_.try_receive([](boost::system::error_code) {});
}

}  // namespace vexa::net
