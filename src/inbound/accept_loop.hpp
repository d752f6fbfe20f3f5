// The per-socket task of every stream inbound: accept, hand the stream to
// the listener's handler, repeat. The loop knows nothing of protocols.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/ip.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "net/listener.hpp"

namespace vexa::inbound {

// Takes the stream over and returns at once (it spawns the connection's
// task).
using ConnectionHandler = std::function<void(io::StreamConnPtr, const base::SocketAddr&)>;

// Pause after an accept failure the loop skips (descriptor exhaustion and
// the like): doubled on each failure in a row, reset by a success.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

// Whether an accept failure ends the loop (the socket is gone or the wait
// was cancelled) rather than being skipped.
bool accept_error_stops(const base::BaseError& error);

io::Task<> accept_loop(std::shared_ptr<net::StreamListener> listener, std::shared_ptr<const ConnectionHandler> handler,
                       io::RuntimePtr runtime);

}  // namespace vexa::inbound
