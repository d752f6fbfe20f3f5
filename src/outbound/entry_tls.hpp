// The TLS client of an entry as a pool of carriers asks for one.
#pragma once

#include <string>
#include <vector>

#include "outbound/options/server_tls.hpp"
#include "tls/connector.hpp"

namespace vexa::outbound {

// Connects through the entry's own client configuration (its pin, its
// verification, its ALPN list) and server name, whatever the pool names: the
// pool knows the carrier, the entry knows whom it trusts.
class EntryTlsConnector final : public tls::TlsStreamConnector {
 public:
  explicit EntryTlsConnector(options::ServerTls tls) : tls_(std::move(tls)) {}
  io::Task<tls::ConnectResult> connect(io::StreamConnPtr inner, std::string server_name, std::vector<std::string> alpn,
                                       bool skip_cert_verify) override;

 private:
  options::ServerTls tls_;
};

}  // namespace vexa::outbound
