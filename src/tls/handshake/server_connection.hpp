// One TLS server connection, waiting for its ClientHello.
#pragma once

#include "tls/codec/error.hpp"
#include "tls/handshake/engine_connection.hpp"
#include "tls/handshake/server_config.hpp"
#include "tls/handshake/server_states.hpp"

namespace vexa::tls::handshake {

class ServerConnection : public EngineConnection {
 public:
  // BadMaxFragmentSize for a configured size outside 32..16,389.
  static codec::TlsResult<ServerConnection> create(ServerConfigPtr config);

  const ServerData& data() const { return static_cast<const ServerData&>(EngineConnection::data()); }

 private:
  ServerConnection(record::Connection connection, ServerDataPtr data)
      : EngineConnection(std::move(connection), std::move(data)) {}
};

}  // namespace vexa::tls::handshake
