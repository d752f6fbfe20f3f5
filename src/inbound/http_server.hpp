// The HTTP proxy inbound: requests read one after another on a connection,
// Basic proxy authentication, CONNECT handed to the tunnel, upgrades
// relayed after a 101, other requests forwarded through an in-memory pipe
// whose far end the tunnel serves.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "inbound/http_forward.hpp"
#include "inbound/http_head.hpp"
#include "inbound/listener_common.hpp"
#include "net/accept_loop.hpp"

namespace vexa::inbound {

// The longest request body held in memory; longer ones are streamed.
inline constexpr std::uint64_t kMaxBufferedBody = 65536;

// Serves every request of one connection. `read_ahead` holds what was
// already read from the stream (a mixed listener's first byte), which
// comes first.
io::Task<> serve_http_conn(ServeContextPtr ctx, io::StreamConnPtr stream, base::SocketAddr client,
                           access::AuthenticatorStorePtr store, base::Bytes read_ahead = {});

struct HttpListenerState {
  ServeContextPtr context;
  access::AuthenticatorStorePtr store;
  bool gate = false;  // skip-auth applies
};

net::ConnectionHandler http_connection_handler(std::shared_ptr<const HttpListenerState> state);

}  // namespace vexa::inbound
