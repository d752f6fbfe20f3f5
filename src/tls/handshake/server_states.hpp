// The server's handshake states: the first waits for the ClientHello and
// sends the server's flight; the later ones take the client's answer
// through to traffic keys. Only the entry point is here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/buffer.hpp"
#include "tls/handshake/client_data.hpp"
#include "tls/handshake/server_config.hpp"
#include "tls/record/connection.hpp"

namespace vexa::tls::handshake {

// What a server connection learns beside the common data.
struct ServerData : ConnectionData {
  // The client's DNS server name, lower case.
  std::optional<std::string> sni;
  // The application bytes of a resumed session.
  std::optional<base::Bytes> received_resumption_data;
  // Early data is never accepted; a client that sent it was answered so.
  bool early_data_rejected = false;
  // How our Certificate went out compressed, if it did.
  std::optional<codec::CertificateCompressionAlgorithm> certificate_compression;
};

using ServerDataPtr = std::shared_ptr<ServerData>;

// The state waiting for a first ClientHello.
std::unique_ptr<record::HandshakeState> expect_client_hello(ServerConfigPtr config, ServerDataPtr data);

}  // namespace vexa::tls::handshake
