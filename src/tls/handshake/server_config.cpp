/*
 * Builds a server configuration around one certificate chain, loading the key first so that a bad
 * key or chain returns an error before any configuration exists. Fields not set here keep the
 * defaults of their declarations.
 */
#include "tls/handshake/server_config.hpp"

#include <utility>

namespace vexa::tls::handshake {

codec::TlsResult<ServerConfig> ServerConfig::with_single_cert(std::shared_ptr<const keys::CryptoProvider> provider,
                                                              verify::ClientCertVerifierPtr verifier,
                                                              std::vector<base::Bytes> chain,
                                                              const verify::PrivateKeyDer& key) {
  // `provider` and its key provider must not be null, as both are dereferenced.
  auto certified = keys::CertifiedKey::from_der(std::move(chain), key, *provider->key_provider);
  if (!certified) return std::unexpected(std::move(certified.error()));
  ServerConfig config;
  // Read before the next line moves `provider` away and leaves it null.
  config.require_ems = provider->fips();
  config.provider = std::move(provider);
  config.verifier = std::move(verifier);
  config.cert_resolver =
      std::make_shared<SingleCertAndKey>(std::make_shared<const keys::CertifiedKey>(std::move(*certified)));
  config.session_storage = std::make_shared<ServerSessionMemoryCache>(kServerSessionCacheSize);
  config.ticketer = std::make_shared<NeverProducesTickets>();
  return config;
}

}  // namespace vexa::tls::handshake
