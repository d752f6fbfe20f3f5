// The one task that keeps a KCP session alive: it takes the peer's
// datagrams into the session, ticks it on its interval, hands received
// bytes to the reader and ends the session when nothing authentic has come
// for the idle timeout.
#pragma once

#include <memory>

#include "io/conn.hpp"
#include "kcp/session.hpp"
#include "kcp/stream.hpp"

namespace vexa::kcp {

io::Task<> run_pump(std::shared_ptr<KcpSession> session, std::shared_ptr<Delivery> delivery);

}  // namespace vexa::kcp
