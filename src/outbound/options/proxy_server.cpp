/*
 * Turns a proxy entry into what its outbound dials with: an optional TLS client and a joined
 * address. For TLS, the entry's texts first pass through assemble_outbound_tls, and the settings
 * it returns are what build_server_tls makes the client from. The first step that fails ends the
 * chain, and its error reaches the caller unchanged.
 */
#include "outbound/options/proxy_server.hpp"

#include "base/text.hpp"

namespace vexa::outbound::options {

base::Result<std::optional<ServerTls>> proxy_server_tls(const ProxyServerOption& option, TlsOwner owner,
                                                        std::string_view sni, const BuildContext& ctx) {
  // An empty optional is a success meaning a plain connection, so callers test the result first
  // and the optional second.
  if (!option.tls) return std::nullopt;
  // Neither type has REALITY or ECH, so no step here warns.
  auto settings = assemble_outbound_tls(owner,
                                        {.name = option.name,
                                         .server = option.server,
                                         .sni = sni,
                                         .certificate = option.certificate,
                                         .private_key = option.private_key,
                                         .fingerprint = option.fingerprint,
                                         .skip_cert_verify = option.skip_cert_verify},
                                        ctx, [](std::string) {});
  if (!settings) return base::fail(std::move(settings.error()));
  auto built = build_server_tls(*settings, ctx);
  if (!built) return base::fail(std::move(built.error()));
  return std::optional<ServerTls>(std::move(*built));
}

std::string proxy_server_addr(const ProxyServerOption& option) {
  return base::join_host_port(option.server, std::to_string(option.port));
}

}  // namespace vexa::outbound::options
