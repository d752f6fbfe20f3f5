// What a multiplexer session that opens plain streams gets for free: its
// two roles' constructors, and the sing-mux face, a plain stream with the
// stream request in front.
#pragma once

#include <memory>

#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "mux/session.hpp"
#include "mux/singmux_stream.hpp"

namespace vexa::mux {

// `Session` has `static std::shared_ptr<Session> start(carrier, ex,
// runtime, config, bool client)` (this base may be its friend) and
// `open_plain()`.
template <typename Session, typename Config>
class PlainMuxSession : public MuxClientSession, public MuxServerSession {
 public:
  // Start the session's tasks on `ex`, the strand the carrier is used from.
  static std::shared_ptr<Session> client(io::StreamConnPtr carrier, const io::asio::any_io_executor& ex,
                                         io::RuntimePtr runtime, Config config = {}) {
    return Session::start(std::move(carrier), ex, std::move(runtime), config, true);
  }
  static std::shared_ptr<Session> server(io::StreamConnPtr carrier, const io::asio::any_io_executor& ex,
                                         io::RuntimePtr runtime, Config config = {}) {
    return Session::start(std::move(carrier), ex, std::move(runtime), config, false);
  }

  io::Task<base::Result<io::StreamConnPtr>> open_stream(base::ConstByteSpan dest, bool udp, bool packet_addr) override {
    // Copied first: the caller's bytes need not outlive the open.
    const base::Bytes to(dest.begin(), dest.end());
    auto opened = co_await static_cast<Session&>(*this).open_plain();
    co_return co_await with_stream_request(std::move(opened), to, udp, packet_addr);
  }
};

}  // namespace vexa::mux
