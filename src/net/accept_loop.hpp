// The per-socket task of every stream inbound: accept, hand the stream to
// the listener's handler, repeat. The loop knows nothing of protocols.
#pragma once

#include <functional>
#include <memory>

#include "base/ip.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "net/listener.hpp"

namespace vexa::net {

// Takes the stream over and returns at once (it spawns the connection's
// task).
using ConnectionHandler = std::function<void(io::StreamConnPtr, const base::SocketAddr&)>;

// A failed accept ends the loop or pauses it as net/accept_backoff.hpp
// decides.
io::Task<> accept_loop(std::shared_ptr<StreamListener> listener, std::shared_ptr<const ConnectionHandler> handler,
                       io::RuntimePtr runtime);

}  // namespace vexa::net
