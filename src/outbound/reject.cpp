/*
 * Builds connections without contacting anything: dials wrap a RejectConn, a DropConn or a
 * RejectPacketConn in the usual chained connection. The waiting reads of the last two rest on a
 * CloseLatch, which pairs an atomic flag with a waker.
 */
#include "outbound/reject.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vexa::outbound {

namespace {
base::Result<> eof() { return base::fail(base::BaseError::eof()); }
}  // namespace

io::Task<OutboundResult<OutboundConnPtr>> Reject::dial_context(Metadata) {
  io::SharedStreamConn conn;
  if (drop_) {
    conn = std::make_shared<DropConn>(base_.runtime);
  } else {
    conn = std::make_shared<RejectConn>();
  }
  co_return ChainedConn::create(std::move(conn), *this, base_.runtime);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> Reject::listen_packet_context(Metadata) {
  // The drop setting plays no part for packets.
  co_return ChainedPacketConn::create(std::make_shared<RejectPacketConn>(), unspecified_ip_policy(), *this,
                                      base_.runtime);
}

io::Task<Result<std::size_t>> RejectConn::read(io::ByteSpan) { co_return base::fail(base::BaseError::eof()); }

io::Task<Result<>> RejectConn::read_buffer(io::Buffer&) { co_return eof(); }

io::Task<Result<std::size_t>> RejectConn::write(io::ConstByteSpan) { co_return base::fail(base::BaseError::eof()); }

io::Task<Result<>> RejectConn::write_buffer(io::Buffer) { co_return eof(); }

void CloseLatch::close() {
  // The flag is set before the wake, so a reader woken by it finds the latch closed; in the other
  // order it could go back to waiting.
  state_->closed.store(true, std::memory_order_release);
  state_->waker->wake();
}

io::Task<> CloseLatch::wait() {
  // The local copy keeps flag and waker alive in the coroutine; nothing after this line touches
  // the latch itself.
  const std::shared_ptr<State> state = state_;
  while (!state->closed.load(std::memory_order_acquire)) co_await state->waker->wait();
  // One wake-up ends one wait: pass it on to the next waiter, if any.
  state->waker->wake();
}

io::Task<Result<>> DropConn::read_buffer(io::Buffer&) {
  using namespace boost::asio::experimental::awaitable_operators;
  // On a connection already closed the read ends without starting the timer.
  if (!closed_.closed()) {
    // Named: co_await temporaries (README).
    auto delay = runtime_->sleep(kDropDelay);
    auto closing = closed_.wait();
    // Whichever finishes first cancels the other, so closing early does not leave the sleep
    // running.
    co_await (std::move(delay) || std::move(closing));
  }
  co_return eof();
}

Result<> DropConn::close() {
  closed_.close();
  return {};
}

io::Task<Result<SocksAddr>> RejectPacketConn::read_packet(io::Buffer&) {
  // Returns at once if the close came first.
  co_await closed_.wait();
  co_return base::fail(base::BaseError::eof());
}

io::Task<Result<std::pair<io::Buffer, SocksAddr>>> RejectPacketConn::wait_read_packet() {
  co_await closed_.wait();
  co_return base::fail(base::BaseError::eof());
}

Result<> RejectPacketConn::close() {
  closed_.close();
  return {};
}

io::Task<Result<>> RejectPacketConn::write_packet(io::Buffer, SocksAddr) { co_return Result<>{}; }

}  // namespace vexa::outbound
