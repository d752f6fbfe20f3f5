// What the HTTP, SOCKS and mixed servers share: the per-listener context
// their connection tasks clone, the handshake deadline, and the stamps and
// gate flag a listener's connections get.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "access/access.hpp"
#include "inbound/metadata_build.hpp"
#include "io/runtime.hpp"
#include "rt/byte_budget.hpp"
#include "tunnel/engine.hpp"

namespace vexa::inbound {

class HttpForwarder;  // inbound/http_forward.hpp

// A client gets this long for its first byte and its whole SOCKS handshake,
// and for each HTTP request head (the wait for the next one included) and
// buffered body; when it passes, the connection closes without a word.
// Nothing of the kind applies after the hand-off or on a UDP control
// connection.
inline constexpr std::chrono::seconds kHandshakeTimeout{30};

struct ServeContext {
  io::RuntimePtr runtime;
  std::shared_ptr<tunnel::TunnelHandler> tunnel;
  ModifierList modifiers;
  // Plain HTTP requests go through it; none answers them 501.
  std::shared_ptr<HttpForwarder> forwarder;
  // kHandshakeTimeout but in tests, which cannot wait half a minute.
  io::Duration handshake_timeout = kHandshakeTimeout;
  // What the request heads being read across the process may hold at once.
  std::shared_ptr<rt::ByteBudget> head_bytes;
};

using ServeContextPtr = std::shared_ptr<const ServeContext>;

// The listener's own stamps, or, when it has none, the default name and
// empty special rules. The flag (skip-auth applies) is set for such a
// listener and for one that reads the process-wide user table.
std::pair<ModifierList, bool> build_metadata_modifiers(const ModifierList& own, std::string default_name,
                                                       const access::AuthenticatorStorePtr& store);

// The local address of a stream, 0.0.0.0:0 (which sets nothing) when it
// cannot tell.
base::SocketAddr local_or_unspecified(const io::StreamConn& stream);

}  // namespace vexa::inbound
