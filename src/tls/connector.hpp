// The TLS client connector: turns a stream that is already open to a server
// into a TLS client stream.
//
// Callers that are not bound to a TLS library (the nameserver clients, the
// DNS-over-HTTPS transport, the download client) hold only this interface;
// start-up hands them the engine's (tls::stream::TlsConnector).
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "io/conn.hpp"
#include "tls/codec/server_name.hpp"

namespace vexa::tls {

// A connected TLS client stream.
class TlsStream : public io::StreamConn {
 public:
  // The protocol the server chose by ALPN; empty when it chose none.
  virtual std::string_view alpn() const = 0;
};

using TlsStreamPtr = std::unique_ptr<TlsStream>;
using ConnectResult = std::expected<TlsStreamPtr, base::ErrorPtr>;

class TlsStreamConnector {
 public:
  virtual ~TlsStreamConnector() = default;
  // `server_name` is a DNS name or an IP address (IPv6 with or without
  // brackets): the certificate must hold it. `alpn` is offered in order
  // (nothing when empty). With `skip_cert_verify` any certificate passes.
  // The handshake has no time limit of its own: the inner connection's
  // deadlines bound it. On failure the inner connection is closed.
  virtual io::Task<ConnectResult> connect(io::StreamConnPtr inner, std::string server_name,
                                          std::vector<std::string> alpn, bool skip_cert_verify) = 0;
};

using TlsStreamConnectorPtr = std::shared_ptr<TlsStreamConnector>;

// What every connector refuses before a byte goes out: an ALPN protocol
// that is empty or over 255 bytes ("invalid ALPN protocol: <it>"), then a
// server name that does not parse ("invalid dns name"). Else the name.
base::Result<codec::ServerName> check_connect_inputs(std::string_view server_name, std::span<const std::string> alpn);

}  // namespace vexa::tls
