#include "outbound/options/server_tls.hpp"

#include <memory>
#include <utility>

#include "base/ip.hpp"
#include "tls/keys/provider.hpp"
#include "tls/verify/ca_roots.hpp"
#include "tls/verify/pinning.hpp"

namespace vexa::outbound::options {

namespace {

namespace verify = tls::verify;

verify::ServerCertVerifierPtr verifier_of(const OutboundTlsSettings& settings,
                                          const verify::WebPkiSupportedAlgorithms& supported, const BuildContext& ctx) {
  if (settings.pin) return std::make_shared<const verify::FingerprintVerifier>(supported, *settings.pin);
  if (settings.skip_cert_verify) return std::make_shared<const verify::SkipVerify>(supported);
  // Shared, never copied. A reload builds its entries anew over the store
  // it installs.
  verify::RootCertStorePtr roots = ctx.deps.ca_roots ? ctx.deps.ca_roots->current() : nullptr;
  if (!roots) roots = std::make_shared<const verify::RootCertStore>();
  return verify::WebPkiServerVerifier::from_roots(std::move(roots), supported);
}

}  // namespace

verify::ServerName server_name_of(std::string_view text) {
  if (auto ip = base::IpAddr::parse(text)) return verify::ServerName{*ip};
  // A fully qualified name is the same name: the handshake sends it without
  // the root's dot, and the certificate is checked for it so too.
  if (text.size() > 1 && text.back() == '.') text.remove_suffix(1);
  return verify::ServerName{std::string(text)};
}

ServerTls build_server_tls(const OutboundTlsSettings& settings, const BuildContext& ctx) {
  auto config = std::make_shared<tls::handshake::ClientConfig>();
  config->provider = tls::keys::aws_lc_provider();
  config->verifier = verifier_of(settings, config->provider->signature_verification_algorithms, ctx);
  return ServerTls{std::move(config), server_name_of(settings.server_name)};
}

}  // namespace vexa::outbound::options
