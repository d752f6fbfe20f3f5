// The server side for the TLS inbounds: a factory that turns an inbound's
// TLS options (PEM texts, ALPN, the client-certificate policy) into one
// shared configuration, and the acceptor that runs the server handshake on
// each accepted stream.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/conn.hpp"
#include "tls/codec/error.hpp"
#include "tls/connector.hpp"
#include "tls/handshake/server_config.hpp"
#include "tls/keys/provider.hpp"

namespace vexa::tls::stream {

// A handshake that takes longer is given up, so that a client trickling its
// ClientHello cannot hold a connection open.
inline constexpr std::chrono::seconds kServerHandshakeLimit{10};

class ServerTlsAcceptor {
 public:
  explicit ServerTlsAcceptor(handshake::ServerConfigPtr config) : config_(std::move(config)) {}

  // The stream once the handshake is over. Failures: the client ending the
  // stream is Eof, a refusal of the engine Io with its text (its alert sent
  // first), the limit (the inbound's own, or 10 s) Timeout; the inner
  // connection is closed on every failure.
  io::Task<base::Result<TlsStreamPtr>> accept(io::StreamConnPtr inner,
                                              std::optional<io::Duration> limit = std::nullopt) const;

  const handshake::ServerConfig& config() const { return *config_; }

 private:
  handshake::ServerConfigPtr config_;
};

using ServerTlsAcceptorPtr = std::shared_ptr<const ServerTlsAcceptor>;

class ServerTlsFactory {
 public:
  explicit ServerTlsFactory(std::shared_ptr<const keys::CryptoProvider> provider) : provider_(std::move(provider)) {}

  // `certificate`, `private_key` and `client_auth_cert` are PEM texts;
  // `client_auth_type` the option as written (empty when absent). The
  // refusals are General errors with the texts users read.
  codec::TlsResult<ServerTlsAcceptorPtr> build(std::string_view certificate, std::string_view private_key,
                                               std::vector<std::string> alpn, std::string_view client_auth_type,
                                               std::string_view client_auth_cert) const;

 private:
  std::shared_ptr<const keys::CryptoProvider> provider_;
};

using ServerTlsFactoryPtr = std::shared_ptr<const ServerTlsFactory>;

}  // namespace vexa::tls::stream
