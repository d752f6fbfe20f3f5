/*
 * Races a stream's readiness wait against a waker, so that a wake or abort ends the wait as a
 * success though nothing may be readable.
 */
#include "outbound/stream_packet_readiness.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vexa::outbound {

io::Task<Result<>> StreamPacketReadiness::wait_stream_readable(io::StreamConn& stream) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ready = co_await (stream.wait_readable() || wake_->wait_or_aborted());
  if (ready.index() == 0) co_return std::get<0>(std::move(ready));
  co_return Result<>{};
}

}  // namespace vexa::outbound
