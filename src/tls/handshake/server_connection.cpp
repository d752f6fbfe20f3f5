/*
 * Builds a server connection that starts out waiting for a ClientHello, or returns the
 * fragment-size error before any state exists.
 */
#include "tls/handshake/server_connection.hpp"

#include <utility>

namespace vexa::tls::handshake {

codec::TlsResult<ServerConnection> ServerConnection::create(ServerConfigPtr config) {
  auto common = record::CommonState::create(record::Side::Server, config->max_fragment_size);
  if (!common) return std::unexpected(std::move(common.error()));
  auto data = std::make_shared<ServerData>();
  // The state shares data with the connection, so what it records shows in data().
  auto state = expect_client_hello(std::move(config), data);
  return ServerConnection(record::Connection(std::move(*common), std::move(state)), std::move(data));
}

}  // namespace vexa::tls::handshake
