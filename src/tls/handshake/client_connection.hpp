// One TLS 1.3 client connection, created with its ClientHello queued.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/error.hpp"
#include "tls/handshake/client_config.hpp"
#include "tls/handshake/client_data.hpp"
#include "tls/handshake/engine_connection.hpp"
#include "tls/record/connection.hpp"
#include "tls/codec/server_name.hpp"

namespace vexa::tls::handshake {

class ClientConnection : public EngineConnection {
 public:
  // Draws the random values, starts the key exchange of the provider's
  // first group and queues the first ClientHello.
  static codec::TlsResult<ClientConnection> create(ClientConfigPtr config, codec::ServerName server_name);

  const ClientData& data() const { return static_cast<const ClientData&>(EngineConnection::data()); }

 private:
  ClientConnection(record::Connection connection, ClientDataPtr data)
      : EngineConnection(std::move(connection), std::move(data)) {}
};

}  // namespace vexa::tls::handshake
