/*
 * Runs the TLS client handshake over a given stream with the entry's own configuration and server
 * name, leaving the caller's name, ALPN list and skip flag unread.
 */
#include "outbound/entry_tls.hpp"

#include "tls/stream/client_connect.hpp"

namespace vexa::outbound {

io::Task<tls::ConnectResult> EntryTlsConnector::connect(io::StreamConnPtr inner, std::string, std::vector<std::string>,
                                                        bool) {
  auto secured = co_await tls::stream::client_connect(std::move(inner), tls_.config, tls_.server_name);
  if (!secured) co_return std::unexpected(std::make_shared<const base::BaseError>(std::move(secured.error())));
  co_return std::move(*secured);
}

}  // namespace vexa::outbound
