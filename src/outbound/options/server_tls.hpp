// The TLS client an outbound wraps its server connection in (HTTP and
// SOCKS5 with `tls`): one configuration per entry, built at load and shared
// by every dial, and the server name each handshake names.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/tls_options.hpp"
#include "tls/handshake/client_config.hpp"
#include "tls/codec/server_name.hpp"

namespace vexa::outbound::options {

struct ServerTls {
  tls::handshake::ClientConfigPtr config;
  tls::codec::ServerName server_name;
};

// The configuration of the settings: the pin decides when there is one
// (even beside `skip-cert-verify`), then `skip-cert-verify`, else the CA
// store current now (none in `ctx`: an empty store, which trusts nothing).
// No ALPN is offered. A server name that does not parse fails with the
// parser's text.
base::Result<ServerTls> build_server_tls(const OutboundTlsSettings& settings, const BuildContext& ctx);

// `tls` with its configuration offering `alpn`, in order, instead of
// nothing.
ServerTls offering_alpn(ServerTls tls, const std::vector<std::string>& alpn);

}  // namespace vexa::outbound::options
