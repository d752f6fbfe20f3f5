/*
 * Validates the ALPN list, then the server name, stopping at the first bad one.
 */
#include "tls/connector.hpp"

namespace vexa::tls {

base::Result<codec::ServerName> check_connect_inputs(std::string_view server_name, std::span<const std::string> alpn) {
  // ALPN gives each name a one-byte length and forbids empty ones.
  for (const auto& protocol : alpn) {
    if (protocol.empty() || protocol.size() > 255)
      return base::fail(base::BaseError::message("invalid ALPN protocol: " + protocol));
  }
  auto name = codec::parse_server_name(server_name);
  if (!name) return base::fail(base::BaseError::message(std::string(codec::kInvalidServerName)));
  return std::move(*name);
}

}  // namespace vexa::tls
