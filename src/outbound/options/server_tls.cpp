/*
 * Builds the TLS client configuration for a server connection and derives variants of it that
 * offer ALPN. build_server_tls parses the server name, then joins the crypto provider, the
 * verifier picked by verifier_of and the client certificate into one shared configuration.
 * offering_alpn works on a copy of that configuration.
 */
#include "outbound/options/server_tls.hpp"

#include <memory>
#include <utility>

#include "tls/keys/provider.hpp"
#include "tls/verify/ca_roots.hpp"
#include "tls/verify/pinning.hpp"

namespace vexa::outbound::options {

namespace {

namespace verify = tls::verify;

verify::ServerCertVerifierPtr verifier_of(const OutboundTlsSettings& settings,
                                          const verify::WebPkiSupportedAlgorithms& supported, const BuildContext& ctx) {
  // The first match wins, so with a pin set neither `skip_cert_verify` nor the CA store is
  // consulted.
  if (settings.pin) return std::make_shared<const verify::FingerprintVerifier>(supported, *settings.pin);
  if (settings.skip_cert_verify) return std::make_shared<const verify::SkipVerify>(supported);
  // Shared, never copied. A reload builds its entries anew over the store
  // it installs.
  verify::RootCertStorePtr roots = ctx.deps.ca_roots ? ctx.deps.ca_roots->current() : nullptr;
  // from_roots is handed a store in either case; with an empty one no chain finds a root.
  if (!roots) roots = std::make_shared<const verify::RootCertStore>();
  return verify::WebPkiServerVerifier::from_roots(std::move(roots), supported);
}

}  // namespace

base::Result<ServerTls> build_server_tls(const OutboundTlsSettings& settings, const BuildContext& ctx) {
  auto name = tls::codec::parse_server_name(settings.server_name);
  if (!name) return base::fail(base::message(std::string(tls::codec::kInvalidServerName)));
  auto config = std::make_shared<tls::handshake::ClientConfig>();
  config->provider = tls::keys::aws_lc_provider();
  config->require_extended_master_secret = config->provider->fips();
  // The provider must be set by now, since the verifier takes its list of signature algorithms
  // from it.
  config->verifier = verifier_of(settings, config->provider->signature_verification_algorithms, ctx);
  config->client_certificate = settings.client_certificate;
  return ServerTls{std::move(config), std::move(*name)};
}

ServerTls offering_alpn(ServerTls tls, const std::vector<std::string>& alpn) {
  // Other holders may share the old configuration, so the protocols are changed on a copy and the
  // pointer is swapped afterwards. Their handshakes keep the list they had.
  auto config = std::make_shared<tls::handshake::ClientConfig>(*tls.config);
  config->alpn_protocols.clear();
  for (const auto& protocol : alpn) config->alpn_protocols.emplace_back(protocol.begin(), protocol.end());
  tls.config = std::move(config);
  return tls;
}

}  // namespace vexa::outbound::options
